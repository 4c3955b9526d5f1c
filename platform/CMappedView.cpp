#include "platform/CMappedView.h"

#include <cerrno>

#include <sys/mman.h>
#include <unistd.h>

namespace platform
{

CMappedView::~CMappedView()
{
    Unmap();
}

std::size_t CMappedView::Granularity()
{
    static const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return pageSize;
}

int CMappedView::Map(int fd, int64_t offset, std::size_t length)
{
    Unmap();
    if (offset < 0 || length == 0)
        return EINVAL;
    const auto granularity = static_cast<int64_t>(Granularity());
    const int64_t base = offset - offset % granularity;
    const auto lead = static_cast<std::size_t>(offset - base);
    void* mapped = ::mmap(nullptr, lead + length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base));
    if (mapped == MAP_FAILED)
        return errno;
    m_base = mapped;
    m_mappedLength = lead + length;
    m_data = static_cast<char*>(mapped) + lead;
    return 0;
}

void CMappedView::Unmap()
{
    if (m_base != nullptr)
        ::munmap(m_base, m_mappedLength);
    m_base = nullptr;
    m_mappedLength = 0;
    m_data = nullptr;
}

} // namespace platform
