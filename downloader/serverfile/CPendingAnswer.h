#pragma once

#include "downloader/serverfile/CConnectionPool.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <mutex>
#include <string>

namespace downloader
{

// An answer whose head the probe read and whose body nobody has: the probe's
// connection, its slot of the pool, and the body's first bytes the probe's
// session had received already. The worker whose transfer starts where the
// answer does reads the body on from there, saving a request and its round
// trip. Dropped untaken, it closes the connection and frees the slot.
//
// Threads: made by the probe's thread, taken once by any one thread; m_lock
// guards the fields against a second taker.
class CPendingAnswer
{
public:
    // headDelay: seconds from the request to its answer's head, a new
    // connection's included.
    CPendingAnswer(CConnectionPool::Lease lease, Poco::Net::StreamSocket connection, std::string received,
                   const Poco::Net::HTTPResponse& response, double headDelay);
    ~CPendingAnswer();
    CPendingAnswer(const CPendingAnswer&) = delete;
    CPendingAnswer& operator=(const CPendingAnswer&) = delete;

    // Moves the connection, its slot, the body bytes received and the head
    // out; false, and nothing moved, when taken already.
    bool Take(CConnectionPool::Lease& lease, Poco::Net::StreamSocket& connection, std::string& received,
              Poco::Net::HTTPResponse& response);
    // What a further request to the server costs before its first byte.
    double GetHeadDelay() const { return m_headDelay; }
    // When the head was read: the body has been arriving since.
    std::chrono::steady_clock::time_point GetHeadTime() const { return m_headTime; }
    // Whether the file starts on this answer alone, from a request that took
    // from seconds or longer (CConfig::SetAloneFromHeadDelay).
    bool StartsAlone(double from) const { return from >= 0 && m_headDelay >= from; }

private:
    std::mutex m_lock;
    bool m_taken = false;                 // guarded by m_lock
    CConnectionPool::Lease m_lease;       // guarded by m_lock
    Poco::Net::StreamSocket m_connection; // guarded by m_lock
    std::string m_received;               // guarded by m_lock
    Poco::Net::HTTPResponse m_response;   // guarded by m_lock
    const double m_headDelay;
    const std::chrono::steady_clock::time_point m_headTime = std::chrono::steady_clock::now();
};

} // namespace downloader
