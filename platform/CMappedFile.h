#pragma once

#include <boost/iostreams/device/mapped_file.hpp>

#include <cstddef>
#include <string>

namespace platform
{

// A read-write shared mapping of the start of a file: changes reach the file
// through the page cache, so they survive the death of the process. Not
// locked; the owner decides who may touch the bytes and when.
class CMappedFile
{
public:
    CMappedFile() = default;
    ~CMappedFile();
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    // Maps the first length bytes of the existing file at path (UTF-8);
    // length 0 maps the whole file. Returns false, with the reason in
    // GetError, when the file is missing, empty, shorter than length or
    // cannot be mapped. An open mapping is closed first.
    bool Open(const std::string& path, std::size_t length = 0);
    void Close();
    bool IsOpen() const { return m_file.is_open(); }
    // Start of the mapping, page-aligned; null while closed. Valid until Close.
    char* Data() const { return IsOpen() ? m_file.data() : nullptr; }
    // Mapped bytes; 0 while closed.
    std::size_t Size() const { return IsOpen() ? m_file.size() : 0; }
    const std::string& GetError() const { return m_error; }

private:
    boost::iostreams::mapped_file m_file;
    std::string m_error;
};

} // namespace platform
