#include "tests/support/LogCapture.h"

#include <Poco/Logger.h>

#include <mutex>

namespace testsupport
{

class LogCapture::Collector : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(message.getText());
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines; // guarded by m_lock
};

LogCapture::LogCapture(int level) : m_collector(new Collector())
{
    Poco::Logger& root = Poco::Logger::root();
    m_previous = root.getChannel();
    m_previousLevel = root.getLevel();
    root.setChannel(m_collector);
    root.setLevel(level);
}

LogCapture::~LogCapture()
{
    Poco::Logger& root = Poco::Logger::root();
    root.setChannel(m_previous);
    root.setLevel(m_previousLevel);
}

std::vector<std::string> LogCapture::Lines() const
{
    return m_collector->Lines();
}

std::string LogCapture::Text() const
{
    std::string text;
    for (const auto& line : Lines())
        text += line + "\n";
    return text;
}

bool LogCapture::Contains(const std::string& text) const
{
    for (const auto& line : Lines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace testsupport
