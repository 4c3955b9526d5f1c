#pragma once

#include <cstddef>
#include <cstdint>

namespace platform
{

// A shared read-write view of the bytes [offset, offset + length) of an open
// file. The mapping starts at offset rounded down to the page size; Data
// points at the byte at offset itself. The file must already be that long:
// touching mapped bytes past its end raises SIGBUS. Not locked; one owner.
class CMappedView
{
public:
    CMappedView() = default;
    ~CMappedView();
    CMappedView(const CMappedView&) = delete;
    CMappedView& operator=(const CMappedView&) = delete;

    // The granularity of view offsets: the system's page size.
    static std::size_t Granularity();

    // Maps the view, replacing one already mapped. length must be above 0.
    // Returns 0 or the system's error number.
    int Map(int fd, int64_t offset, std::size_t length);
    void Unmap();
    bool IsMapped() const { return m_base != nullptr; }
    // The byte at the offset given to Map; null while unmapped.
    char* Data() const { return m_data; }

private:
    void* m_base = nullptr;
    std::size_t m_mappedLength = 0;
    char* m_data = nullptr;
};

} // namespace platform
