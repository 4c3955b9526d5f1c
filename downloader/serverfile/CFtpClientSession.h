#pragma once

#include "downloader/serverfile/CConnectionInterrupt.h"
#include "downloader/serverfile/CFtpReplyReader.h"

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
// download attempt: time-outs on connecting and on every reply, replies read
// within bounds (CFtpReplyReader), "REST" sent right before "RETR" (after the
// passive data connection is set up), a retrieval stream that reads straight
// from the data connection, and an ending that never waits for the server.
// Failures throw Poco::Exception; a refusing reply throws
// Poco::Net::FTPException with the reply's code.
//
// Threads: one thread uses the session; Interrupt may be called from any
// other thread while it does.
class CFtpClientSession
{
public:
    // Connects the control connection to host:port. timeout bounds the
    // connecting and every reply awaited. interrupt (not owned, may be null)
    // also cuts the control connection short, from the greeting on; it must
    // outlive the session. Throws Poco::Exception.
    CFtpClientSession(const std::string& host, Poco::UInt16 port, Poco::Timespan timeout,
                      CConnectionInterrupt* interrupt = nullptr);
    ~CFtpClientSession();
    CFtpClientSession(const CFtpClientSession&) = delete;
    CFtpClientSession& operator=(const CFtpClientSession&) = delete;

    // "USER", "PASS" when the server asks for it, then "TYPE I": a text
    // transfer would change line endings in binary files.
    void Login(const std::string& user, const std::string& password);
    // Sends "command arg" (just command when arg is empty) and reads the
    // reply. Returns its code; reply gets its text.
    int SendCommand(const std::string& command, const std::string& arg, std::string& reply);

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

private:
    static Poco::Net::StreamSocket Connect(const std::string& host, Poco::UInt16 port, Poco::Timespan timeout);
    // The port the server listens on for the next data connection ("EPSV",
    // or "PASV" when that is refused).
    Poco::UInt16 PassivePort();
    Poco::Net::StreamSocket OpenDataConnection(const std::string& command, const std::string& arg);
    void Watch(const Poco::Net::StreamSocket& socket);
    void ForgetWatched();

    Poco::Net::StreamSocket m_control;
    bool m_connected = true; // until CloseWithoutWaiting
    CFtpReplyReader m_replies;
    Poco::Timespan m_timeout;
    bool m_epsvRefused = false;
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
// The port in a 229 reply to "EPSV" ("... (|||port|)"); 0 when it holds none.
Poco::UInt16 FtpPortFromEpsvReply(const std::string& reply);
// The port in a 227 reply to "PASV" ("... h1,h2,h3,h4,p1,p2"); 0 when it
// holds none. The host is not taken: see OpenDataConnection.
Poco::UInt16 FtpPortFromPasvReply(const std::string& reply);

} // namespace downloader
