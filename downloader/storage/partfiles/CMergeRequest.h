#pragma once

#include <Poco/Event.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace downloader
{

class CFilePart;

// One merge of part files into an output file, handed from the requester to
// a merge thread. Finished exactly once, by Complete (the merge's code), Stop
// (kStopped) or Pause (kQuit): the first of them fixes the result and wakes
// Wait; later ones change nothing.
//
// Threads: the requester constructs it and waits; a merge thread reads the
// parts and paths and completes it; any thread may stop it. m_lock guards
// every field but the event.
class CMergeRequest
{
public:
    using PartList = std::vector<std::shared_ptr<CFilePart>>;

    // parts in ascending offset order; keepExisting non-zero keeps a file at
    // outputPath (the merge then writes to a numbered name), 0 replaces it.
    CMergeRequest(int64_t taskNumber, PartList parts, const std::wstring& outputPath, int32_t keepExisting,
                  int32_t partCount);
    virtual ~CMergeRequest() = default;
    CMergeRequest(const CMergeRequest&) = delete;
    CMergeRequest& operator=(const CMergeRequest&) = delete;

    virtual void Complete(int32_t code);
    virtual void Pause();
    // Blocks until the request is finished; returns the result.
    virtual int32_t Wait();
    virtual void Stop();
    virtual bool IsCancelled() const;
    virtual PartList GetParts() const;
    // Merge thread only, before copying.
    virtual void SetParts(PartList parts);
    virtual void SetKeepExisting(int32_t value);
    virtual int32_t GetKeepExisting() const;
    virtual void SetOutputPath(const std::wstring& value);
    virtual std::wstring GetOutputPath() const;
    // The path actually written; the output path until a new name is chosen.
    virtual void SetFinalPath(const std::wstring& value);
    virtual std::wstring GetFinalPath() const;
    // Set by the merge thread once it has created the file at the final path;
    // only then is a file there the merge's own, to delete after a stop.
    virtual void SetOutputCreated(bool value);
    virtual bool IsOutputCreated() const;
    // Without waiting; 0 until finished.
    virtual int32_t GetResult() const;
    virtual void SetTaskNumber(int64_t value);
    virtual int64_t GetTaskNumber() const;
    virtual void SetPartCount(int32_t value);
    virtual int32_t GetPartCount() const;

private:
    // Returns false when the request was already finished.
    bool Finish(int32_t code, bool cancel);

    mutable std::mutex m_lock;
    PartList m_parts;
    int32_t m_keepExisting;
    std::wstring m_outputPath;
    std::wstring m_finalPath;
    int32_t m_result = 0;
    bool m_finished = false;
    bool m_cancelled = false;
    bool m_outputCreated = false;
    int64_t m_taskNumber;
    int32_t m_partCount;
    // Manual reset: once finished, every Wait returns at once.
    Poco::Event m_done{false};
};

using MergeRequestPtr = std::shared_ptr<CMergeRequest>;

} // namespace downloader
