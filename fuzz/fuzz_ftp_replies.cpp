// Replies of an FTP server to the probe's "SIZE", "MDTM" and "REST" and to
// the download's "EPSV"/"PASV", read over a loopback control connection.
// Input: the replies, one after another.
#include "downloader/serverfile/CFtpClientSession.h"
#include "downloader/serverfile/CFtpServerFile.h"
#include "fuzz/FuzzSupport.h"

#include <Poco/Exception.h>
#include <Poco/Net/FTPClientSession.h>

#include <cctype>
#include <cstdint>

namespace
{

// Opens the library's passive-mode exchange, which the engine's session uses.
class ReplayedSession : public Poco::Net::FTPClientSession
{
public:
    explicit ReplayedSession(const Poco::Net::StreamSocket& control) : FTPClientSession(control, false) {}
    using FTPClientSession::sendPassiveCommand;
};

bool IsDigits(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Not the end of the stream: POCO's reply reader (DialogSocket, 1.11)
    // loops for ever when the stream ends inside a multi-line reply
    // ("213-..." and no "213 " line), which is a finding of its own.
    fuzz::PreloadedConnection connection(data, size, false);
    ReplayedSession session(connection.near);
    // The library's own time-out (30 s) replaces the connection's.
    session.setTimeout(Poco::Timespan(0, 1000));
    std::string reply;
    try
    {
        session.sendCommand("SIZE", "/file.bin", reply);
        int64_t fileSize = -5;
        try
        {
            if (downloader::ParseFtpSizeReply(reply, fileSize))
                FUZZ_CHECK(fileSize >= 0);
            else
                FUZZ_CHECK(fileSize == -5);
        }
        catch (const Poco::SyntaxException&)
        {
        }

        if (session.sendCommand("MDTM", "/file.bin", reply) == 213)
        {
            const std::string time = downloader::FtpModificationTimeFromReply(reply);
            if (!time.empty())
            {
                FUZZ_CHECK(time.size() >= 14 && IsDigits(time.substr(0, 14)));
                FUZZ_CHECK(time.size() == 14 || (time[14] == '.' && IsDigits(time.substr(15))));
            }
        }

        const int restStatus = session.sendCommand("REST", "1", reply);
        if (downloader::FtpRestartGranted(restStatus, reply))
            FUZZ_CHECK(restStatus == 350);

        // The engine takes only the port; the host is the control connection's.
        (void)session.sendPassiveCommand().port();
    }
    catch (const Poco::Exception&)
    {
    }
    return 0;
}
