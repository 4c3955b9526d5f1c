#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <string>
#include <vector>

namespace testsupport
{

// Collects the message texts that reach the root logger while it lives, at
// level and above; then puts the previous channel and level back. Lines and
// Text may be called from any thread.
class LogCapture
{
public:
    explicit LogCapture(int level = Poco::Message::PRIO_DEBUG);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() const;
    // Every line followed by "\n".
    std::string Text() const;
    // Whether a line holds text.
    bool Contains(const std::string& text) const;

private:
    class Collector;
    Poco::AutoPtr<Collector> m_collector;
    Poco::Channel::Ptr m_previous;
    int m_previousLevel = 0;
};

} // namespace testsupport
