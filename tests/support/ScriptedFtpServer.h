#pragma once

#include "tests/support/LoopbackAcceptor.h"

#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport
{

// A scripted FTP server on 127.0.0.1, any free port: one thread per control
// connection, passive data connections (EPSV and PASV) on 127.0.0.1.
//
// Default answers: a greeting; USER/PASS accepting any account, or only the
// one given to SetAccount; "TYPE" 200; "SIZE" 213 with a file's length or
// 550; "REST n" 350 (the next RETR sends from byte n); "RETR" of a known file
// 150, its bytes from the restart offset to the end on the data connection,
// then 226 (426 when the client closed the data connection early); "QUIT"
// 221; anything else 502. SetReply replaces the answer to one command; a
// replaced "REST" answer counts as accepted only when it begins with "350",
// otherwise the next RETR sends from byte 0, as a server without restart
// support does. Files are known by absolute path; a relative path in SIZE,
// MDTM or RETR starts at the login folder ("/" unless SetLoginFolder).
//
// Every public operation may be called from any thread while the server runs.
// Shutdown (Stop or the destructor): flag; shut every connection down; join
// all threads.
class ScriptedFtpServer
{
public:
    ScriptedFtpServer(); // listening on return
    ~ScriptedFtpServer();
    ScriptedFtpServer(const ScriptedFtpServer&) = delete;
    ScriptedFtpServer& operator=(const ScriptedFtpServer&) = delete;

    uint16_t Port() const { return m_acceptor.Port(); }
    // "ftp://" + userInfo ("user:password@", or empty) + "127.0.0.1:<port>" + path.
    std::string Url(const std::string& path, const std::string& userInfo = "") const;

    void SetFile(const std::string& path, std::string bytes);
    // "MDTM path" answers "213 " + time from now on; without a time (the
    // default) MDTM is not implemented (502).
    void SetModificationTime(const std::string& path, const std::string& time);
    void SetAccount(const std::string& user, const std::string& password);
    // Absolute, like "/home/bob": the folder of a login that is not chrooted.
    void SetLoginFolder(const std::string& folder);
    // command: upper-case verb ("SIZE"); reply: the whole reply, without the
    // line end ("213 1048576").
    void SetReply(const std::string& command, const std::string& reply);
    // Off: nothing is said on the control connection after a transfer, like a
    // server the client must not wait for.
    void SetReplyAfterTransfer(bool on);
    // Closes every data connection after this many bytes (then 426); -1 = never.
    void SetCutAfterBytes(int64_t bytes);
    // The host the "227" reply names ("10,255,255,1"); the data connection is
    // still accepted on 127.0.0.1. A lie, as a hostile server would tell it.
    void SetPassiveHost(const std::string& commaSeparated);
    // Closes the control connection right after answering command ("SIZE"),
    // like a server that dies in the middle of a session.
    void SetCloseAfter(const std::string& command);

    // Command lines in order of arrival, as sent ("USER bob", "REST 0").
    std::vector<std::string> Commands() const;
    // Waits until a command line equal to line has arrived; false at the time-out.
    bool WaitForCommand(const std::string& line, std::chrono::milliseconds timeout) const;

    void Stop();

private:
    struct Session; // one control connection's state

    void Serve(Poco::Net::StreamSocket& socket);
    // The reply to one command; sends data for RETR itself. false: close.
    bool Answer(Session& session, Poco::Net::StreamSocket& control, const std::string& verb,
                const std::string& argument);
    void Send(Poco::Net::StreamSocket& socket, const std::string& line);
    void Retrieve(Session& session, Poco::Net::StreamSocket& control, const std::string& path);

    std::atomic<bool> m_stopping{false};

    // Guarded by m_lock: everything below but m_acceptor.
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed; // new command, or stopping
    std::map<std::string, std::string> m_files;
    std::map<std::string, std::string> m_times;
    std::map<std::string, std::string> m_replies;
    std::string m_user;
    std::string m_password;
    bool m_accountSet = false;
    bool m_replyAfterTransfer = true;
    int64_t m_cutAfterBytes = -1;
    std::string m_passiveHost = "127,0,0,1";
    std::string m_closeAfter;
    std::string m_loginFolder = "/";
    std::vector<std::string> m_commands;

    LoopbackAcceptor m_acceptor; // last: its threads use everything above
};

} // namespace testsupport
