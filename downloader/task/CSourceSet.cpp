#include "downloader/task/CSourceSet.h"

#include <algorithm>

namespace downloader
{

int32_t CSourceSet::Add(Source source)
{
    source.workers = 0;
    m_sources.push_back(std::move(source));
    return static_cast<int32_t>(m_sources.size()) - 1;
}

bool CSourceSet::Drop(int32_t index, const std::wstring& reason)
{
    Source& source = m_sources.at(static_cast<std::size_t>(index));
    if (!source.dropped.empty())
        return false;
    source.dropped = reason.empty() ? L"failed" : reason;
    return true;
}

int32_t CSourceSet::LiveCount() const
{
    return static_cast<int32_t>(
        std::count_if(m_sources.begin(), m_sources.end(), [](const Source& s) { return s.dropped.empty(); }));
}

int32_t CSourceSet::LeastUsed() const
{
    int32_t best = -1;
    for (std::size_t i = 0; i < m_sources.size(); ++i)
        if (m_sources[i].dropped.empty() && (best < 0 || m_sources[i].workers < m_sources[best].workers))
            best = static_cast<int32_t>(i);
    return best;
}

void CSourceSet::Attach(int32_t index)
{
    ++m_sources.at(static_cast<std::size_t>(index)).workers;
}

void CSourceSet::Detach(int32_t index)
{
    Source& source = m_sources.at(static_cast<std::size_t>(index));
    source.workers = std::max(0, source.workers - 1);
}

void CSourceSet::Credit(int32_t index, int64_t bytes)
{
    if (bytes > 0)
        m_sources.at(static_cast<std::size_t>(index)).bytes += bytes;
}

} // namespace downloader
