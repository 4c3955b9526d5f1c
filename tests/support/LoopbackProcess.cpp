#include "tests/support/LoopbackProcess.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>

namespace testsupport
{

uint16_t FreeLoopbackPort()
{
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

bool AcceptsOnLoopback(uint16_t port)
{
    try
    {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(200 * 1000));
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool ReapChild(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || done < 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void StartRetryingTakenPorts(const std::function<void()>& start, const std::function<void()>& stop)
{
    std::string lastError;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        try
        {
            start();
            return;
        }
        catch (const std::runtime_error& e)
        {
            lastError = e.what();
            stop();
        }
    }
    throw std::runtime_error(lastError);
}

} // namespace testsupport
