#pragma once

#include "downloader/config/CRemoteValidators.h"
#include "downloader/config/HeaderMap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace downloader
{

// The sources of one download (the task's URL and its mirrors) and which
// worker fetches from which: decisions only, no connection or thread, so
// that the choices are tested with plain inputs. The task keeps one, guarded
// by its m_lock.
class CSourceSet
{
public:
    struct Source
    {
        std::wstring given;            // as the caller gave it
        std::wstring url;              // asked by the workers (after the probe's redirects)
        HeaderMap headers;             // the requests' headers for this URL
        CRemoteValidators validators;  // this source's version of the file, for its own If-Range
        int32_t workers = 0;           // workers fetching from it now
        int64_t bytes = 0;             // what its workers gave in this run, credited so far
        std::wstring dropped;          // why it was left; empty while live
    };

    void Clear() { m_sources.clear(); }
    // Appends a live source; returns its index.
    int32_t Add(Source source);
    // Leaves a source for the rest of the run; false when it was left already.
    bool Drop(int32_t index, const std::wstring& reason);
    int32_t LiveCount() const;
    // The live source with the fewest workers, the earlier on a tie; -1
    // when none is left.
    int32_t LeastUsed() const;
    // A worker starts on index, or ends there.
    void Attach(int32_t index);
    void Detach(int32_t index);
    void Credit(int32_t index, int64_t bytes);

    std::size_t Size() const { return m_sources.size(); }
    const Source& At(int32_t index) const { return m_sources.at(static_cast<std::size_t>(index)); }
    const std::vector<Source>& All() const { return m_sources; }

private:
    std::vector<Source> m_sources;
};

} // namespace downloader
