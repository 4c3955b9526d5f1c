#include "app/CPackageInstaller.h"

#include "common/TextConversion.h"
#include "downloader/task/CDownloadTask.h"
#include "platform/CProcessLauncher.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

namespace pelorin
{

namespace
{

const std::string kSubAid = "1";
const std::string kAid = "4001";

// The URLs the package's trust is judged by: every source that gave bytes of
// it, else (all of them resumed from an earlier run) the task's.
std::vector<std::wstring> SourcesOf(const downloader::CDownloadTask& task)
{
    std::vector<std::wstring> urls;
    for (const auto& source : task.GetSources())
        if (source.bytes > 0)
            urls.push_back(source.url);
    if (urls.empty())
        urls.push_back(task.GetSourceUrl());
    return urls;
}

} // namespace

CPackageInstaller::CPackageInstaller(std::vector<TaskPtr> tasks, CPackageVerifier verifier)
    : m_tasks(std::move(tasks)), m_verifier(std::move(verifier))
{
    m_thread.start(*this);
}

CPackageInstaller::~CPackageInstaller()
{
    m_stop = true;
    m_go.set();
    m_thread.join();
}

std::vector<std::string> CPackageInstaller::Arguments() const
{
    std::vector<std::string> arguments;
    if (!kSubAid.empty())
        arguments.insert(arguments.end(), {"/SUBAID", kSubAid});
    if (!kAid.empty())
        arguments.insert(arguments.end(), {"/AID", kAid});
    if (!m_duration.empty())
        arguments.insert(arguments.end(), {"/D1", m_duration});
    return arguments;
}

InstallerExitStatus CPackageInstaller::ExitStatus() const
{
    if (m_anyRan)
        return kPackageRan;
    return m_anyNotVerified ? kPackageNotVerified : kPackageNotStarted;
}

void CPackageInstaller::run()
{
    try
    {
        while (!m_stop)
        {
            m_go.wait();
            if (m_stop)
                return;
            Install();
            m_stop = true;
            if (m_listener)
                m_listener->OnPackageInstalled();
        }
    }
    catch (...)
    {
        // Nothing may leave the thread; Install already logs each package.
    }
}

void CPackageInstaller::Install()
{
    const std::vector<std::string> arguments = Arguments();
    for (const auto& task : m_tasks)
    {
        try
        {
            const InstallerExitStatus status = InstallOne(task, arguments);
            if (status == kPackageRan)
                m_anyRan = true;
            else if (status == kPackageNotVerified)
                m_anyNotVerified = true;
        }
        catch (const std::exception& e)
        {
            Poco::Logger::root().error(std::string("Failed to install a package: ") + e.what());
        }
    }
}

InstallerExitStatus CPackageInstaller::InstallOne(const TaskPtr& task, const std::vector<std::string>& arguments)
{
    const std::string path = common::ToUtf8(task->GetOutputPath());
    if (!m_verifier.IsVerified(path, SourcesOf(*task)))
    {
        Poco::Logger::root().warning("Name: " + path + ": Package not verified");
        DeletePackage(path);
        return kPackageNotVerified;
    }
    InstallerExitStatus status = kPackageRan;
    try
    {
        platform::CProcessLauncher::RunAndWait(path, arguments);
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::root().error(e.displayText());
        status = kPackageNotStarted;
    }
    DeletePackage(path);
    return status;
}

void CPackageInstaller::DeletePackage(const std::string& path)
{
    try
    {
        Poco::File(path).remove();
    }
    catch (const Poco::Exception& e)
    {
        Poco::Logger::root().error(e.displayText() + ": Fail to delete " + path);
    }
}

} // namespace pelorin
