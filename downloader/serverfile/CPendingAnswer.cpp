#include "downloader/serverfile/CPendingAnswer.h"

#include <Poco/Exception.h>

#include <utility>

namespace downloader
{

CPendingAnswer::CPendingAnswer(CConnectionPool::Lease lease, Poco::Net::StreamSocket connection,
                               std::string received, const Poco::Net::HTTPResponse& response,
                               double headDelay)
    : m_lease(std::move(lease)), m_connection(std::move(connection)), m_received(std::move(received)),
      m_response(response), m_headDelay(headDelay)
{
}

CPendingAnswer::~CPendingAnswer()
{
    // Closed before its slot is free, so the cap is never passed.
    if (!m_taken && m_connection.impl()->initialized())
    {
        try
        {
            m_connection.close();
        }
        catch (const Poco::Exception&)
        {
        }
    }
    m_lease.Release();
}

bool CPendingAnswer::Take(CConnectionPool::Lease& lease, Poco::Net::StreamSocket& connection,
                          std::string& received, Poco::Net::HTTPResponse& response)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (std::exchange(m_taken, true))
        return false;
    lease = std::move(m_lease);
    connection = std::move(m_connection);
    m_connection = Poco::Net::StreamSocket();
    received = std::move(m_received);
    response = m_response;
    return true;
}

} // namespace downloader
