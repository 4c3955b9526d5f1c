// An FTP server's control connection as the engine reads it: the replies,
// then the end of the stream, each reply given to the parsers of the probe
// ("SIZE", "MDTM", "REST") and of the download ("EPSV", "PASV").
// Input: what the server sends.
#include "downloader/serverfile/CFtpClientSession.h"
#include "downloader/serverfile/CFtpReplyReader.h"
#include "downloader/serverfile/CFtpServerFile.h"
#include "fuzz/FuzzSupport.h"

#include <Poco/Exception.h>

#include <cctype>
#include <cstdint>

namespace
{

bool IsDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

void CheckParsers(int code, const std::string& reply)
{
    int64_t fileSize = -5;
    try
    {
        if (downloader::ParseFtpSizeReply(reply, fileSize))
            FUZZ_CHECK(fileSize >= 0 && code == 213);
        else
            FUZZ_CHECK(fileSize == -5);
    }
    catch (const Poco::SyntaxException&)
    {
    }

    const std::string time = downloader::FtpModificationTimeFromReply(reply);
    if (!time.empty())
    {
        FUZZ_CHECK(code == 213);
        FUZZ_CHECK(time.size() >= 14 && IsDigits(time.substr(0, 14)));
        FUZZ_CHECK(time.size() == 14 || (time[14] == '.' && IsDigits(time.substr(15))));
    }

    if (downloader::FtpPortFromEpsvReply(reply) != 0)
        FUZZ_CHECK(code == 229);
    if (downloader::FtpPortFromPasvReply(reply) != 0)
        FUZZ_CHECK(code == 227);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::PreloadedConnection connection(data, size);
    downloader::CFtpReplyReader reader(connection.near);
    // Every reply takes at least one byte, so the loop ends with the input.
    for (size_t replies = 0; replies <= size; ++replies)
    {
        std::string reply;
        int code = 0;
        try
        {
            code = reader.Read(reply, Poco::Timespan(5, 0));
        }
        catch (const Poco::Exception&)
        {
            return 0;
        }
        FUZZ_CHECK(code >= 100 && code <= 599);
        FUZZ_CHECK(reply.size() >= 3 && reply.compare(0, 3, std::to_string(code)) == 0);
        FUZZ_CHECK(reply.size() <= downloader::CFtpReplyReader::kMaxReplyBytes + 2);
        CheckParsers(code, reply);
    }
    FUZZ_CHECK(false);
    return 0;
}
