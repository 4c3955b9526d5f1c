#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace pelorin
{

// Passes every message on to the next channel (the log file) and keeps, for
// each thread, the text of the last error logged on it: the engine logs why a
// download could not start on the thread that called Start, and returns only
// a code. Any thread.
class CThreadErrorChannel : public Poco::Channel
{
public:
    explicit CThreadErrorChannel(Poco::AutoPtr<Poco::Channel> next);

    void open() override;
    void close() override;
    void log(const Poco::Message& message) override;

    // The last error logged on the calling thread since its previous call,
    // then forgotten; empty when none.
    std::string TakeLastError();

private:
    Poco::AutoPtr<Poco::Channel> m_next;
    std::mutex m_lock;
    std::map<std::thread::id, std::string> m_lastErrors; // guarded by m_lock
};

} // namespace pelorin
