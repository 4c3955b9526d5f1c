#pragma once

#include <Poco/Logger.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace fuzz
{

// Stops the run with a message libFuzzer reports as a crash, the input saved.
#define FUZZ_CHECK(condition)                                                                                      \
    do                                                                                                             \
    {                                                                                                              \
        if (!(condition))                                                                                          \
        {                                                                                                          \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition);                \
            std::abort();                                                                                          \
        }                                                                                                          \
    } while (false)

// The engine logs every rejected reply; millions of lines would bury the finding.
inline void SilenceLogs()
{
    static const bool done = [] {
        Poco::Logger::root().setLevel("none");
        return true;
    }();
    (void)done;
}

// A file of its own per process, rewritten for each input and removed at exit.
class ScratchFile
{
public:
    explicit ScratchFile(const std::string& suffix)
    {
        const char* base = std::getenv("TMPDIR");
        m_path = std::string(base ? base : "/tmp") + "/pelorin-fuzz-" + std::to_string(::getpid()) + suffix;
    }
    ~ScratchFile() { ::unlink(m_path.c_str()); }

    const std::string& Write(const uint8_t* data, size_t size)
    {
        std::FILE* file = std::fopen(m_path.c_str(), "wb");
        if (file == nullptr)
            std::abort();
        if (size > 0 && std::fwrite(data, 1, size, file) != size)
            std::abort();
        std::fclose(file);
        return m_path;
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace fuzz

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

namespace fuzz
{

// A connected loopback TCP pair whose far end has already sent the input.
// With endOfStream the far end then closes its sending side, so a reader
// meets the input and then the end of the stream; without, a read past the
// input times out after a millisecond. The far end stays open (writes to it
// succeed) until the pair goes.
struct PreloadedConnection
{
    Poco::Net::StreamSocket near;
    Poco::Net::StreamSocket far;

    PreloadedConnection(const uint8_t* data, size_t size, bool endOfStream = true)
    {
        static Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        near.connect(listener.address());
        far = listener.acceptConnection();
        size_t sent = 0;
        while (sent < size)
            sent += static_cast<size_t>(far.sendBytes(data + sent, static_cast<int>(size - sent)));
        if (endOfStream)
        {
            far.shutdownSend();
            near.setReceiveTimeout(Poco::Timespan(5, 0));
        }
        else
            near.setReceiveTimeout(Poco::Timespan(0, 1000));
    }
};

} // namespace fuzz
