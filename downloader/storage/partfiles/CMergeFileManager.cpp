#include "downloader/storage/partfiles/CMergeFileManager.h"

namespace downloader
{

CMergeFileManager::CMergeFileManager(CFileMerger::Options options)
    : m_queue(std::make_shared<CMergeFileQueue>(kSizeThreshold))
{
    for (int i = 0; i < kThreadCount; ++i)
        m_mergers.push_back(std::make_unique<CFileMerger>(m_queue, options));
}

CMergeFileManager::~CMergeFileManager()
{
    StopAll();
    m_mergers.clear();
}

std::shared_ptr<CMergeFileManager> CMergeFileManager::GetInstance()
{
    // Initialised once under the runtime's lock; destroyed at exit.
    static const std::shared_ptr<CMergeFileManager> instance = std::make_shared<CMergeFileManager>();
    return instance;
}

void CMergeFileManager::Submit(const MergeRequestPtr& request)
{
    m_queue->Add(request);
}

bool CMergeFileManager::Cancel(int64_t taskNumber)
{
    if (m_queue->Cancel(taskNumber))
        return true;
    bool found = false;
    for (const auto& merger : m_mergers)
        found = merger->Cancel(taskNumber) || found;
    return found;
}

void CMergeFileManager::StopAll()
{
    for (const auto& merger : m_mergers)
        merger->Stop();
    m_queue->StopAll();
}

} // namespace downloader
