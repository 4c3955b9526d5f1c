#pragma once

#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TempDir.h"

#include <Poco/Channel.h>
#include <Poco/Logger.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace downloader
{
class CDownloadTask;
}

namespace apptest
{

// Collects what reaches the root logger while it lives (level "information"),
// then puts the previous channel and level back.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& text) const;

private:
    class Collector;
    Poco::AutoPtr<Collector> m_collector;
    Poco::Channel::Ptr m_previous;
    int m_previousLevel = 0;
};

// Polls predicate every few milliseconds until it holds or timeout passes.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// A shell script that writes its arguments, one a line, to argumentsFile,
// then runs extra (shell text).
std::string PackageScript(const std::filesystem::path& argumentsFile, const std::string& extra = "");
std::string ReadFile(const std::filesystem::path& path);
std::string Sha256(const std::string& data);

// Downloads server's path into folder (ends with "/") with one connection;
// returns the completed task, or null after a failure or 10 s.
std::shared_ptr<downloader::CDownloadTask> Download(const testsupport::ScriptedHttpServer& server,
                                                    const std::string& path, const std::filesystem::path& folder);

} // namespace apptest
