#include "downloader/storage/partfiles/CFileMerger.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/storage/CFilePart.h"
#include "downloader/storage/FileCombining.h"
#include "downloader/storage/partfiles/PartFileDiscovery.h"
#include "platform/CMappedView.h"
#include "platform/FileOperations.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace downloader
{

namespace
{

// Serialises choosing a new output name and creating the file, so that two
// merges never pick the same name.
std::mutex g_outputNameLock;

void CloseAll(std::vector<int>& fds)
{
    for (const int fd : fds)
        if (fd >= 0)
            ::close(fd);
    fds.clear();
}

} // namespace

bool FastCreateFile(const std::wstring& path, int64_t size)
{
    const std::string utf8 = common::ToUtf8(path);
    const int error = platform::CreatePreallocatedFile(utf8, size);
    if (error == 0)
        return true;
    Poco::Logger::root().error("FastCreateFile Create File return code: " + std::to_string(error) +
                               " File Name: " + utf8);
    return false;
}

char* MapData(int fd, int64_t offset, int64_t length, platform::CMappedView& view, int& errorNumber)
{
    errorNumber = view.Map(fd, offset, static_cast<std::size_t>(length));
    if (errorNumber == 0)
        return view.Data();
    Poco::Logger::root().error("MapData Create File Mapping error return code: " + std::to_string(errorNumber));
    return nullptr;
}

CFileMerger::CFileMerger(std::shared_ptr<CMergeFileQueue> queue, Options options)
    : m_options(std::move(options)), m_queue(std::move(queue))
{
    m_thread.start(*this);
}

CFileMerger::~CFileMerger()
{
    Stop();
    // Joined even when it has ended, so that its end happens before the
    // thread object goes.
    m_thread.join();
}

void CFileMerger::run()
{
    while (!m_stop.load())
    {
        MergeRequestPtr request;
        if (!m_queue->Take(request, CMergeFileQueue::kSmallThenLarge))
        {
            Stop();
            break;
        }
        if (request->IsCancelled())
            continue;
        {
            std::lock_guard lock(m_lock);
            m_current = request;
        }
        int32_t code = common::kWriteFailed;
        try
        {
            code = Merge(request);
        }
        catch (const std::exception& exception)
        {
            Poco::Logger::root().error(std::string("Merge failed: ") + exception.what());
        }
        catch (...)
        {
            Poco::Logger::root().error("Merge failed");
        }
        if (code == common::kStopped)
            request->Stop();
        else
            request->Complete(code);
        std::lock_guard lock(m_lock);
        m_current.reset();
    }
}

void CFileMerger::Stop()
{
    m_stop.store(true);
    m_stopEvent.set();
    MergeRequestPtr current;
    {
        std::lock_guard lock(m_lock);
        current = m_current;
    }
    if (current)
        current->Stop();
}

bool CFileMerger::Cancel(int64_t taskNumber)
{
    MergeRequestPtr current;
    {
        std::lock_guard lock(m_lock);
        current = m_current;
    }
    if (!current || current->GetTaskNumber() != taskNumber)
        return false;
    current->Stop();
    return true;
}

bool CFileMerger::ShouldStop(const MergeRequestPtr& request) const
{
    return m_stop.load() || request->IsCancelled();
}

int32_t CFileMerger::Merge(const MergeRequestPtr& request)
{
    Poco::Logger& logger = Poco::Logger::root();
    auto parts = request->GetParts();
    if (std::any_of(parts.begin(), parts.end(), [](const auto& part) { return !part; }))
        return common::kPartFileMissing;
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& left, const auto& right) { return left->LessThan(*right); });
    request->SetParts(parts);

    std::vector<std::string> paths;
    for (const auto& part : parts)
    {
        const std::string path = common::ToUtf8(part->GetPath());
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(path, error);
        if (error)
            return common::kPartFileMissing;
        if (part->GetLength() >= 0)
        {
            const auto wanted = static_cast<uintmax_t>(part->GetHeaderLength() + part->GetLength());
            if (size < wanted)
            {
                logger.error("Merge file part is not complete: " + path + " holds " + std::to_string(size) +
                             " of " + std::to_string(wanted) + " bytes");
                return common::kPartFileMissing;
            }
            if (size > wanted)
            {
                std::filesystem::resize_file(path, wanted, error);
                if (error)
                {
                    logger.error("Merge file cannot cut part " + path + ": " + error.message());
                    return common::kWriteFailed;
                }
            }
        }
        else if (size < static_cast<uintmax_t>(part->GetHeaderLength()))
        {
            return common::kPartFileMissing;
        }
        paths.push_back(path);
    }
    // Checked before the output is created, so that a refused merge leaves no
    // empty file under the output's name.
    if (static_cast<int64_t>(parts.size()) != request->GetPartCount())
        return common::kFileNotFound;
    if (!ArePartsContiguous(parts))
    {
        logger.error("Merge file parts do not cover the target");
        return common::kFileNotFound;
    }

    const int32_t prepared = PrepareOutput(request);
    if (prepared < 0)
        return prepared;
    const std::string outputPath = common::ToUtf8(request->GetFinalPath());
    const int32_t code = Copy(request, outputPath, paths);
    if (code != 0)
    {
        std::error_code error;
        std::filesystem::remove(outputPath, error);
    }
    return code;
}

int32_t CFileMerger::PrepareOutput(const MergeRequestPtr& request)
{
    const std::wstring path = request->GetOutputPath();
    const std::string utf8 = common::ToUtf8(path);
    if (request->GetKeepExisting() == 0)
    {
        // A file that cannot be deleted stays; the merge then gets a new name.
        std::error_code error;
        std::filesystem::remove(utf8, error);
    }
    std::lock_guard lock(g_outputNameLock);
    const std::wstring finalPath = MakeUniqueOutputPath(path);
    request->SetFinalPath(finalPath);
    const int error = platform::CreateNewFile(common::ToUtf8(finalPath));
    if (error != 0)
    {
        Poco::Logger::root().error("Merge file create output file error return code: " + std::to_string(error));
        return common::kWriteFailed;
    }
    request->SetOutputCreated(true);
    return 0;
}

int32_t CFileMerger::Copy(const MergeRequestPtr& request, const std::string& outputPath,
                          const std::vector<std::string>& partPaths)
{
    Poco::Logger& logger = Poco::Logger::root();
    const int64_t headerLength = CFilePart::kHeaderLength;

    std::vector<int> inputs;
    int openError = 0;
    for (int attempt = 1; attempt <= m_options.openAttempts; ++attempt)
    {
        openError = 0;
        for (const auto& path : partPaths)
        {
            int fd = -1;
            openError = platform::OpenExclusive(path, fd);
            if (openError != 0)
                break;
            inputs.push_back(fd);
        }
        if (openError == 0)
            break;
        CloseAll(inputs);
        if (m_options.onOpenFailure)
            m_options.onOpenFailure(attempt);
        if (attempt < m_options.openAttempts && m_stopEvent.tryWait(m_options.retryPauseMs))
            return common::kStopped;
        if (ShouldStop(request))
            return common::kStopped;
    }
    if (openError != 0)
    {
        logger.error("Merge file read file part error return code: " + std::to_string(openError));
        return common::kReadFailed;
    }

    std::vector<int64_t> lengths;
    int64_t outputSize = 0;
    for (const int fd : inputs)
    {
        struct stat status{};
        const int64_t size = ::fstat(fd, &status) == 0 ? status.st_size : 0;
        lengths.push_back(std::max<int64_t>(size - headerLength, 0));
        outputSize += lengths.back();
    }

    int32_t result = 0;
    int output = -1;
    if (outputSize > 0 && !FastCreateFile(common::ToWide(outputPath), outputSize))
        result = common::kWriteFailed;
    if (result == 0)
    {
        const int error = platform::OpenForUpdate(outputPath, output);
        if (error != 0)
        {
            logger.error("Merge file create output file error return code: " + std::to_string(error));
            result = common::kWriteFailed;
        }
    }

    int64_t outputOffset = 0;
    for (std::size_t i = 0; result == 0 && i < inputs.size(); ++i)
    {
        const int64_t length = lengths[i];
        for (int64_t done = 0; result == 0 && done < length;)
        {
            if (ShouldStop(request))
            {
                result = common::kStopped;
                break;
            }
            const int64_t chunk = std::min(kViewSize, length - done);
            const bool rest = done + chunk == length;
            platform::CMappedView in;
            platform::CMappedView out;
            int error = 0;
            const char* source = MapData(inputs[i], headerLength + done, chunk, in, error);
            if (source == nullptr)
            {
                logger.error(std::string(rest ? "Merge file map source data error return code: "
                                              : "Merge file map input data error return code: ") +
                             std::to_string(error));
                result = common::kReadFailed;
                break;
            }
            char* target = MapData(output, outputOffset + done, chunk, out, error);
            if (target == nullptr)
            {
                logger.error("Merge file map output data error return code: " + std::to_string(error));
                result = common::kWriteFailed;
                break;
            }
            std::memcpy(target, source, static_cast<std::size_t>(chunk));
            done += chunk;
        }
        if (result == 0 && ShouldStop(request))
            result = common::kStopped;
        outputOffset += length;
    }

    CloseAll(inputs);
    if (output >= 0)
        ::close(output);
    return result;
}

} // namespace downloader
