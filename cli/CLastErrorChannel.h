#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace cli
{

// Keeps the text of the last error the engine logged on each thread (the
// reason a person wants to read: a Start that fails logs it on the thread
// that called Start), and passes everything on to the console when verbose.
// A URL's password never reaches the console. log() may be called from any
// thread.
class CLastErrorChannel : public Poco::Channel
{
public:
    explicit CLastErrorChannel(Poco::Channel* console);

    void log(const Poco::Message& original) override;

    // Before any logging.
    void SetForward(bool forward) { m_forward = forward; }
    // Warnings (a download that starts over, and why) go to standard error
    // as plain lines when not forwarding everything. Before any logging.
    void SetNotices(bool notices) { m_notices = notices; }
    // The last error logged on thread; empty when none.
    std::string LastError(std::thread::id thread) const;

private:
    Poco::AutoPtr<Poco::Channel> m_console;
    bool m_forward = false;
    bool m_notices = false;
    mutable std::mutex m_lock;
    std::map<std::thread::id, std::string> m_lastErrors; // guarded by m_lock
};

} // namespace cli
