#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/CMetalinkDocument.h"
#include "cli/CRequestOptions.h"

#include <Poco/Util/Application.h>
#include <Poco/Util/OptionSet.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cli
{

class CDownloadJob;
class CInterruptWatcher;
class CLastErrorChannel;

// "pelorin-get [get] URL... [options]": downloads each URL into a folder over
// several connections, up to --jobs of them at once, each with its own task
// and storage. Running the same download again after an interruption, alone
// or in any list, resumes it from its header file: the task number comes from
// the URL, the folder and -o (CTaskNumbers). Exit statuses: ExitStatus.h.
class CGetCommand : public Poco::Util::Application
{
public:
    // run() asks the caller to print the usage to standard output.
    static constexpr int ExitHelp = -1;
    // run(): exit status 2 for an unusable URL of a list, without the
    // pointer to the usage that a command-line error gets.
    static constexpr int ExitItemUnusable = -2;

    CGetCommand();

    // Option text for the usage of the whole tool.
    static std::string OptionHelp();
    // What -V prints: the program's version and those of POCO and OpenSSL
    // it runs with, one a line.
    static std::string VersionText();

protected:
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

    // --min-split's default: see the manual page for why.
    static constexpr int64_t kDefaultMinSplit = 1 << 20;

private:
    // The settings of one download, from the options.
    // Null, with a one-line reason, when a proxy variable or the netrc file
    // cannot be used.
    downloader::ConfigPtr MakeConfig(std::string& error) const;
    // Runs the jobs, m_jobs at a time, and reports each as it ends; returns
    // the highest exit status (ExitItemUnusable for 2).
    int RunJobs(std::vector<std::unique_ptr<CDownloadJob>>& jobs, CInterruptWatcher& watcher,
                const CLastErrorChannel& errors);
    // Downloads the --metalink URL into a temporary folder and reads it;
    // false with a one-line reason when it cannot be had or read.
    bool FetchMetalink(CInterruptWatcher& watcher, const CLastErrorChannel& errors,
                       downloader::CMetalinkDocument& document, std::string& error) const;

    // Bytes a Metalink document fetched by URL may have.
    static constexpr int64_t kMetalinkLimit = 16 * 1024 * 1024;
    // The outcome line (or JSON object) of a finished job; a failure names
    // the URL.
    void Report(const CDownloadJob& job) const;

    std::string m_directory;  // empty: the current folder
    std::string m_output;     // -o; empty: the server's name
    std::string m_inputFile;  // -i; "-": standard input
    std::vector<std::string> m_mirrors; // --mirror: further sources of the one URL
    std::string m_metalink;   // --metalink: a file or a URL; empty: none
    int32_t m_jobs = 1;
    int32_t m_parts = 10;
    int64_t m_minSplit = kDefaultMinSplit;
    int32_t m_farFromMilliseconds = 50; // 0: no server is far
    int32_t m_maxPerServer = 0; // 0: the engine's default
    double m_limitKilobytes = 0;      // KiB/s; 0: no limit
    double m_totalLimitKilobytes = 0; // KiB/s; 0: no limit
    int32_t m_retries = 5;
    int32_t m_retryWaitMilliseconds = 1000;
    int32_t m_timeoutMilliseconds = 30000;
    bool m_replace = false;
    CRequestOptions m_requestOptions;
    std::string m_userAgent;
    std::string m_referrer;
    std::string m_sha256; // lower-case hex; empty: no check
    std::string m_caFile;
    bool m_quiet = false;
    bool m_json = false;
    bool m_jsonProgress = false;
    bool m_verbose = false;
    bool m_help = false;
    bool m_version = false;
};

} // namespace cli
