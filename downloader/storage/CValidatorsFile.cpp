#include "downloader/storage/CValidatorsFile.h"

#include "common/TextConversion.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace downloader
{

namespace
{

// Far larger than any validators file; a bigger one is not ours.
constexpr std::uintmax_t kMaxBytes = 64 * 1024;

} // namespace

std::string CValidatorsFile::PathFor(const std::wstring& dataPath)
{
    return common::ToUtf8(dataPath) + "_validators";
}

CValidatorsFile::ReadResult CValidatorsFile::ReadWhole(const std::string& path, std::string& text)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return ReadResult::Missing;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > kMaxBytes)
        return ReadResult::Unreadable;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    if (!in.good() && !in.eof())
        return ReadResult::Unreadable;
    text = read.str();
    return ReadResult::Read;
}

CValidatorsFile::ReadResult CValidatorsFile::Read(const std::wstring& dataPath, CRemoteValidators& validators)
{
    std::string text;
    const ReadResult result = ReadWhole(PathFor(dataPath), text);
    if (result != ReadResult::Read)
        return result;
    return CRemoteValidators::Parse(text, validators) ? ReadResult::Read : ReadResult::Unreadable;
}

int CValidatorsFile::Write(const std::wstring& dataPath, const CRemoteValidators& validators)
{
    return ReplaceWhole(PathFor(dataPath), validators.Serialize());
}

int CValidatorsFile::ReplaceWhole(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    std::size_t written = 0;
    int error = 0;
    while (written < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        ::unlink(temporary.c_str());
    return error;
}

bool CValidatorsFile::Remove(const std::wstring& dataPath)
{
    std::error_code error;
    return std::filesystem::remove(PathFor(dataPath), error);
}

} // namespace downloader
