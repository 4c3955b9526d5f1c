#include "cli/CLastErrorChannel.h"

#include "downloader/serverfile/HttpSession.h"

#include <Poco/Message.h>

#include <iostream>

namespace cli
{

CLastErrorChannel::CLastErrorChannel(Poco::Channel* console) : m_console(console, true) {}

void CLastErrorChannel::log(const Poco::Message& original)
{
    Poco::Message message(original);
    message.setText(downloader::WithoutCredentials(original.getText()));
    if (message.getPriority() <= Poco::Message::PRIO_ERROR)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lastErrors[std::this_thread::get_id()] = message.getText();
    }
    if (m_forward)
        m_console->log(message);
    else if (m_notices && message.getPriority() == Poco::Message::PRIO_WARNING)
        std::cerr << "pelorin-get: " << message.getText() << std::endl;
}

std::string CLastErrorChannel::LastError(std::thread::id thread) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_lastErrors.find(thread);
    return found == m_lastErrors.end() ? std::string() : found->second;
}

} // namespace cli
