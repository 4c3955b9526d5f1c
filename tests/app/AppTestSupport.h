#pragma once

#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TempDir.h"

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

// Polls predicate every few milliseconds until it holds or timeout passes.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// A shell script that writes its arguments, one a line, to argumentsFile,
// then runs extra (shell text).
std::string PackageScript(const std::filesystem::path& argumentsFile, const std::string& extra = "");
std::string Sha256(const std::string& data);

// Downloads server's path into folder (ends with "/") with one connection;
// returns the completed task, or null after a failure or 10 s.
std::shared_ptr<downloader::CDownloadTask> Download(const testsupport::ScriptedHttpServer& server,
                                                    const std::string& path, const std::filesystem::path& folder);

} // namespace apptest
