#include "app/CThreadErrorChannel.h"

#include <Poco/Message.h>

namespace pelorin
{

CThreadErrorChannel::CThreadErrorChannel(Poco::AutoPtr<Poco::Channel> next) : m_next(std::move(next)) {}

void CThreadErrorChannel::open()
{
    m_next->open();
}

void CThreadErrorChannel::close()
{
    m_next->close();
}

void CThreadErrorChannel::log(const Poco::Message& message)
{
    if (message.getPriority() <= Poco::Message::PRIO_ERROR)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lastErrors[std::this_thread::get_id()] = message.getText();
    }
    m_next->log(message);
}

std::string CThreadErrorChannel::TakeLastError()
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_lastErrors.find(std::this_thread::get_id());
    if (found == m_lastErrors.end())
        return std::string();
    std::string text = std::move(found->second);
    m_lastErrors.erase(found);
    return text;
}

} // namespace pelorin
