#pragma once

#include "downloader/storage/partfiles/CFileMerger.h"
#include "downloader/storage/partfiles/CMergeFileQueue.h"
#include "downloader/storage/partfiles/CMergeRequest.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace downloader
{

// The merge service: a two-lane queue and two merge threads. Requesters
// construct a CMergeRequest, Submit it and Wait on it.
//
// GetInstance gives the process-wide manager, created on first use; it is
// destroyed with the other statics at exit, which stops it and joins its
// threads (a request still waiting then ends with kStopped). Tests may make
// managers of their own.
//
// Shutdown (StopAll, also run by the destructor): stop each merger (ends its
// current request), stop the queue (ends the queued requests and wakes the
// idle threads), then the destructor joins the threads.
class CMergeFileManager
{
public:
    static constexpr int64_t kSizeThreshold = 16777216;
    static constexpr int kThreadCount = 2;

    explicit CMergeFileManager(CFileMerger::Options options = {});
    virtual ~CMergeFileManager();
    CMergeFileManager(const CMergeFileManager&) = delete;
    CMergeFileManager& operator=(const CMergeFileManager&) = delete;

    static std::shared_ptr<CMergeFileManager> GetInstance();

    // Any thread. After StopAll the request is stopped at once.
    virtual void Submit(const MergeRequestPtr& request);
    // Stops the request of taskNumber, queued or being merged; false when
    // there is none.
    virtual bool Cancel(int64_t taskNumber);
    virtual void StopAll();

private:
    std::shared_ptr<CMergeFileQueue> m_queue;
    std::vector<std::unique_ptr<CFileMerger>> m_mergers;
};

} // namespace downloader
