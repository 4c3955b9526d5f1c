#pragma once

#include "cli/CRequestOptions.h"

#include <Poco/Util/Application.h>
#include <Poco/Util/OptionSet.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cli
{

// "pelorin-get [get] URL [options]": downloads URL into a folder over several
// connections. Running the same command again after an interruption resumes
// the download from its header file.
// Exit status: 0 success, 1 failed or interrupted download, 2 usage error,
// 3 checksum mismatch.
class CGetCommand : public Poco::Util::Application
{
public:
    static constexpr int ExitFailed = 1;
    static constexpr int ExitUsage = 2;
    static constexpr int ExitChecksum = 3;
    // run() asks the caller to print the usage to standard output.
    static constexpr int ExitHelp = -1;

    CGetCommand();

    // Option text for the usage of the whole tool.
    static std::string OptionHelp();

protected:
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

private:
    std::string m_directory = ".";
    int32_t m_parts = 10;
    double m_limitKilobytes = 0; // 0: no limit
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
    bool m_verbose = false;
    bool m_help = false;
};

} // namespace cli
