#include "platform/CMappedFile.h"

#include <exception>
#include <filesystem>
#include <system_error>

namespace platform
{

CMappedFile::~CMappedFile()
{
    Close();
}

bool CMappedFile::Open(const std::string& path, std::size_t length)
{
    Close();
    m_error.clear();
    // The mapping library maps past the end of a short file without complaint
    // on some systems; touching those pages would raise SIGBUS, so check first.
    std::error_code error;
    const auto fileSize = std::filesystem::file_size(path, error);
    if (error)
    {
        m_error = path + ": " + error.message();
        return false;
    }
    if (fileSize == 0 || fileSize < length)
    {
        m_error = path + ": file is shorter than the mapping";
        return false;
    }
    try
    {
        boost::iostreams::mapped_file_params params(path);
        params.flags = boost::iostreams::mapped_file::readwrite;
        params.offset = 0;
        params.length = length == 0 ? static_cast<std::size_t>(fileSize) : length;
        m_file.open(params);
    }
    catch (const std::exception& exception)
    {
        m_error = path + ": " + exception.what();
        Close();
        return false;
    }
    return true;
}

void CMappedFile::Close()
{
    if (m_file.is_open())
        m_file.close();
}

} // namespace platform
