#pragma once

#include "downloader/serverfile/CConnectionInterrupt.h"

#include <Poco/Net/FTPClientSession.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace downloader
{

// An FTP client session (passive mode, binary type) for one probe or one
// download attempt. Adds to the library's client: time-outs on connecting,
// "REST" sent right before "RETR" (after the passive data connection is set
// up), a retrieval stream that reads straight from the data connection, and
// an ending that never waits for the server.
//
// Threads: one thread uses the session; Interrupt may be called from any
// other thread while it does.
class CFtpClientSession : public Poco::Net::FTPClientSession
{
public:
    // Connects the control connection to host:port. timeout bounds the
    // connecting and every reply awaited. interrupt (not owned, may be null)
    // also cuts the control connection short, from the greeting on; it must
    // outlive the session. Throws Poco::Exception.
    CFtpClientSession(const std::string& host, Poco::UInt16 port, Poco::Timespan timeout,
                      CConnectionInterrupt* interrupt = nullptr);
    ~CFtpClientSession() override;

    // Starts retrieving path over a new passive data connection. restartOffset
    // >= 0 sends "REST" with it first; a reply other than 350 throws
    // Poco::Net::FTPException and RestartRefused() tells so. Other failures
    // throw Poco::Exception. The stream stays valid until Close.
    std::istream& BeginRetrieval(const std::string& path, int64_t restartOffset);
    // After the data connection ended: closes it and reads the server's
    // reply on the transfer (226 or 250 when it sent the whole file, 426
    // when it was cut off). Returns the reply's status; reply gets its text.
    // Throws Poco::Exception when none comes within the time-out.
    int EndRetrieval(std::string& reply);
    // The file's "MDTM" time ("YYYYMMDDHHMMSS", maybe with a fraction); ""
    // when the server does not answer 213 with one. Throws Poco::Exception
    // when the control connection fails.
    std::string ModificationTime(const std::string& path);
    // The reply to a refused "REST"; empty when none was refused.
    const std::string& RestartRefusal() const { return m_restartRefusal; }

    // Closes the data connection, signs off ("QUIT") without waiting for a
    // reply and closes the control connection. Never blocks on the server, so
    // a transfer cut short at a segment's end cannot hang it. Idempotent.
    void CloseWithoutWaiting();

    // Shuts both connections down so that a blocked read returns; a
    // connection made afterwards is shut down at once. Any thread.
    void Interrupt();

protected:
    Poco::Net::StreamSocket establishDataConnection(const std::string& command, const std::string& arg) override;

private:
    static Poco::Net::StreamSocket Connect(const std::string& host, Poco::UInt16 port, Poco::Timespan timeout);
    void Watch(const Poco::Net::StreamSocket& socket);
    void ForgetWatched();

    Poco::Timespan m_timeout;
    int64_t m_restartOffset = -1; // for the next establishDataConnection
    std::string m_restartRefusal;
    Poco::Net::StreamSocket m_dataSocket;
    std::unique_ptr<std::istream> m_dataStream;

    std::mutex m_interruptLock;
    // Duplicates of the connections' descriptors: shutting one down ends its
    // connection, and the number cannot be reused for another file meanwhile.
    std::vector<int> m_watchedFds; // guarded by m_interruptLock
    bool m_interrupted = false;    // guarded by m_interruptLock
    CConnectionInterrupt::Watch m_outsideWatch; // the control connection, for the constructor's interrupt
};

// The time in a 213 reply to "MDTM" ("YYYYMMDDHHMMSS", maybe with a
// fraction); "" when the reply holds none.
std::string FtpModificationTimeFromReply(const std::string& reply);

} // namespace downloader
