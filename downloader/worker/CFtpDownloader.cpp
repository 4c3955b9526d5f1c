#include "downloader/worker/CFtpDownloader.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/CFtpClientSession.h"
#include "downloader/serverfile/FtpLogin.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/storage/CFileSegmentInfo.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/URI.h>

namespace downloader
{

namespace
{

// One line of a server's reply, for messages.
std::string OneLine(const std::string& reply)
{
    std::string line = reply.substr(0, reply.find_first_of("\r\n"));
    return Poco::trim(line);
}

// A 421 reply: the server takes no more connections now.
bool IsBusyReply(const Poco::Exception& e)
{
    const auto* reply = dynamic_cast<const Poco::Net::FTPException*>(&e);
    return reply != nullptr && reply->code() == 421;
}

std::string BusyText(const Poco::Exception& e)
{
    return "Ftp server busy: " + WithoutCredentials(OneLine(e.message()));
}

} // namespace

CFtpDownloader::CFtpDownloader() : m_session([this] { return IsStopRequested(); })
{
}

CFtpDownloader::~CFtpDownloader()
{
    // The thread uses this object's members: it must end before they go.
    Shutdown();
}

void CFtpDownloader::InterruptConnection()
{
    m_session.Interrupt();
}

bool CFtpDownloader::CanOpenAtOffset() const
{
    const std::shared_ptr<CFileSegmentInfo> segment = ActiveInfo().GetSegment();
    return segment && segment->CanResume();
}

common::CResult CFtpDownloader::LoginImpl()
{
    common::CResult result(L"CFtpDownloader::LoginImpl");
    const CInfo& info = ActiveInfo();
    const std::shared_ptr<CFileSegmentInfo> segment = info.GetSegment();
    const ConfigPtr config = info.GetConfig();
    m_session.Install(nullptr);

    // Nothing to fetch when the whole layout is written.
    if (EndsBeforeConnecting(*segment, result))
        return result;

    const Poco::URI uri(common::ToUtf8(info.GetUrl()));
    const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(config->GetNetworkTimeout()) * 1000);
    try
    {
        m_session.Install(std::make_unique<CFtpClientSession>(uri.getHost(), uri.getPort(), timeout));
    }
    catch (const Poco::Exception& e)
    {
        if (IsBusyReply(e))
            RecordFailure(result, common::kFtpServiceNotAvailable, BusyText(e));
        else // like a broken connection: another attempt may reach the server
            RecordFailure(result, common::kConnectionFailed, "Failed to connect server",
                          WithoutCredentials(e.displayText()));
        return result;
    }

    const FtpCredentials credentials = ChooseFtpCredentials(uri, *config);
    try
    {
        m_session->Login(credentials.user, credentials.password);
    }
    catch (const Poco::Exception& e)
    {
        m_session.Install(nullptr);
        if (IsBusyReply(e))
        {
            RecordFailure(result, common::kFtpServiceNotAvailable, BusyText(e));
            return result;
        }
        RecordFailure(result, common::kLoginRefused, "Failed to login", WithoutCredentials(e.displayText()));
    }
    return result;
}

common::CResult CFtpDownloader::OpenStream(std::istream*& stream, int64_t offset)
{
    common::CResult result(L"CFtpDownloader::OpenStream");
    stream = nullptr;
    const std::shared_ptr<CFileSegmentInfo> segment = ActiveInfo().GetSegment();
    const bool restart = segment && segment->CanResume();
    auto fail = [&](const std::string& text) {
        RecordFailure(result, common::kConnectionFailed, text);
        m_session.Install(nullptr);
        return result;
    };
    if (!m_session)
        return fail("Failed to connect server");
    if (!restart && offset != 0)
        // The retrieval would begin with the file's first byte.
        return fail("Cannot start at byte " + std::to_string(offset) + " without a restart");

    const std::string storedTime = ActiveInfo().GetValidators().modificationTime;
    try
    {
        const std::string path = FtpPath(common::ToUtf8(ActiveInfo().GetUrl()));
        if (!storedTime.empty())
        {
            // FTP has no If-Range: ask before every retrieval. A server that
            // stopped answering MDTM cannot be checked and is trusted.
            const std::string now = m_session->ModificationTime(path);
            if (!now.empty() && now != storedTime)
            {
                const std::string text =
                    "The remote file changed: MDTM was " + storedTime + ", now " + now;
                RecordFailure(result, common::kRemoteFileChanged, text);
                m_session.Install(nullptr);
                return result;
            }
        }
        stream = &m_session->BeginRetrieval(path, restart ? offset : -1);
    }
    catch (const Poco::Exception& e)
    {
        stream = nullptr;
        if (!m_session->RestartRefusal().empty())
            return fail("Ftp server refused to restart at byte " + std::to_string(offset) + ": " +
                        WithoutCredentials(OneLine(m_session->RestartRefusal())));
        if (IsBusyReply(e))
        {
            m_session.Install(nullptr);
            RecordFailure(result, common::kFtpServiceNotAvailable, BusyText(e));
            return result;
        }
        return fail("Failed to start ftp retrieval: " + WithoutCredentials(e.displayText()));
    }
    return result;
}

common::CResult CFtpDownloader::ConfirmEnd(bool streamEnded)
{
    common::CResult result(L"CFtpDownloader::ConfirmEnd");
    // A segment of known length ends where it should whatever the server
    // says; a transfer of unknown length is whole only by the server's word,
    // as a cut data connection looks like its end.
    if (!streamEnded)
        return result;
    std::string reply;
    int status = 0;
    try
    {
        if (!m_session)
            throw Poco::IllegalStateException("No session");
        status = m_session->EndRetrieval(reply);
    }
    catch (const Poco::Exception& e)
    {
        reply = e.displayText();
    }
    if (status == 226 || status == 250)
        return result;
    const std::string text = "Ftp transfer not confirmed by the server: " +
                             (reply.empty() ? std::string("no reply") : WithoutCredentials(OneLine(reply)));
    RecordFailure(result, common::kConnectionFailed, text);
    return result;
}

void CFtpDownloader::CloseStream()
{
    m_session.Install(nullptr);
}

common::CResult CFtpDownloader::FinishImpl()
{
    if (GetStateCode() != Completed)
        SetState(Stopped);
    return common::CResult();
}

} // namespace downloader
