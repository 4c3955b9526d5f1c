#include "downloader/task/CTaskCompletion.h"

#include "common/Logging.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/CAnnouncedDigest.h"
#include "downloader/storage/CFileManager.h"
#include "downloader/storage/CFileSegmentHeader.h"
#include "downloader/storage/CFileSegmentInfo.h"
#include "downloader/storage/CFileWriter.h"
#include "downloader/storage/FileCombining.h"

#include <filesystem>
#include <system_error>

namespace downloader
{

using common::LogDebug;
using common::LogError;

CTaskCompletion::~CTaskCompletion() = default;

void CTaskCompletion::AddWriter(const std::shared_ptr<CFileWriter>& writer)
{
    m_writers.push_back(writer);
}

void CTaskCompletion::DropWriters()
{
    m_writers.clear();
}

void CTaskCompletion::Forget()
{
    m_writers.clear();
    m_closeEvents.clear(); // only now that no writer can set one
    m_closed = false;
    m_closeFailure.reset();
}

std::shared_ptr<common::CResult> CTaskCompletion::CloseWriters(bool finish, CFileSegmentHeader* layout,
                                                               long ackTimeoutMs,
                                                               const std::wstring& outputPath)
{
    if (m_closed)
        return m_closeFailure;
    m_closed = true;
    bool allStopped = true;
    for (const auto& writer : m_writers)
    {
        // Owned by this object, not this frame: a writer that misses the
        // bound may still set its event later.
        m_closeEvents.push_back(std::make_unique<Poco::Event>(Poco::Event::EVENT_AUTORESET));
        Poco::Event& done = *m_closeEvents.back();
        if (finish)
            writer->Finish(&done);
        else
            writer->Abort(&done);
        if (!done.tryWait(ackTimeoutMs))
            allStopped = false;
    }
    if (allStopped)
    {
        if (layout)
            layout->Close();
        return nullptr;
    }
    // The layout stays mapped: the writer may still advance its segments.
    const std::string what = finish ? "Finish" : "Abort";
    LogError("The file writer did not acknowledge " + what + " within " + std::to_string(ackTimeoutMs) +
             " ms: " + common::ToUtf8(outputPath));
    m_closeFailure = std::make_shared<common::CResult>(L"CDownloadTask::CloseWriters");
    m_closeFailure->Add(common::kWriterNotStopped, L"The file writer did not stop in time");
    return m_closeFailure;
}

CTaskCompletion::Outcome CTaskCompletion::Complete(const Run& run)
{
    Outcome outcome;
    outcome.outputPath = run.outputPath;
    CloseWriters(true, run.layout.get(), run.ackTimeoutMs, run.outputPath);
    outcome.failure = CheckStorage(run.layout.get());
    if (!outcome.failure)
        outcome.failure = TrimOpenEndedSegments(run.transfers);
    if (outcome.failure)
    {
        outcome.keepStorage = m_closeFailure != nullptr;
        return outcome;
    }

    std::vector<std::shared_ptr<CFileSegmentInfo>> segments;
    for (const Transfer& transfer : run.transfers)
        segments.push_back(transfer.segment);
    if (segments.empty() || !segments.front())
        segments = run.layout->GetSegments();
    if (!run.digest.IsEmpty() && !run.layout->UsesPartFiles())
    {
        const common::CResult verified =
            run.digest.Verify(common::ToUtf8(run.layout->GetPath()), run.stopped);
        if (verified.GetCode() == common::kStopped)
        {
            outcome.kind = Outcome::Stopped;
            return outcome;
        }
        if (verified.GetCode() != 0)
        {
            LogError(common::ToUtf8(verified.GetMessage()));
            outcome.failure = std::make_shared<common::CResult>(verified);
            return outcome;
        }
        LogDebug("Announced digest matches: " + run.digest.Describe());
    }
    const int32_t code = CombineFile(outcome.outputPath, segments, run.fileManager, run.keepExisting);
    LogDebug("CombineFile returns: " + std::to_string(code));
    if (code != 0)
    {
        outcome.failure = std::make_shared<common::CResult>();
        outcome.failure->Add(code, L"Combine File Error! ");
        return outcome;
    }
    outcome.kind = Outcome::Combined;
    return outcome;
}

std::shared_ptr<common::CResult> CTaskCompletion::CheckStorage(const CFileSegmentHeader* layout) const
{
    if (m_closeFailure)
        return m_closeFailure;
    for (const auto& writer : m_writers)
    {
        common::CResult written = writer->GetResult();
        if (written.GetCode() < 0)
            return std::make_shared<common::CResult>(written);
    }
    // A worker completes when it has read its bytes; they count only once the
    // writer has them on disk. An open-ended segment (size unknown) is whole
    // when its stream ended cleanly, which its worker's completion says.
    bool whole = layout != nullptr;
    if (layout)
        for (const auto& segment : layout->GetSegments())
        {
            const int64_t end = segment->GetEnd();
            if (end >= 0 && segment->GetStart() != end && segment->GetCurrent() != end)
            {
                whole = false;
                break;
            }
        }
    if (whole)
        return nullptr;
    LogError("Download not complete");
    auto result = std::make_shared<common::CResult>();
    result->Add(common::kNotComplete, L"Download not complete");
    return result;
}

std::shared_ptr<common::CResult>
CTaskCompletion::TrimOpenEndedSegments(const std::vector<Transfer>& transfers)
{
    for (const Transfer& transfer : transfers)
    {
        if (!transfer.segment || transfer.segment->GetEnd() >= 0)
            continue;
        const std::string path = common::ToUtf8(transfer.segment->GetFilePath());
        std::error_code error;
        std::filesystem::resize_file(
            path, static_cast<uintmax_t>(transfer.segment->GetStart() + transfer.downloaded), error);
        if (error)
        {
            const std::string text = "Failed to write file: " + error.message() + " (" + path + ")";
            LogError(text);
            auto result = std::make_shared<common::CResult>();
            result->Add(common::kWriteFailed, common::ToWide(text));
            return result;
        }
    }
    return nullptr;
}

} // namespace downloader
