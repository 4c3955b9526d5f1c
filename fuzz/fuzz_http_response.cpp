// The probe's handling of a server's answer: the status line and headers as
// the engine reads them, Content-Length, Content-Range, Content-Disposition,
// Location, validators and digests. Every request of the probe, redirects and
// fall-backs included, gets the input as its answer over loopback.
#include "downloader/config/CConfig.h"
#include "downloader/serverfile/CHttpServerFile.h"
#include "downloader/serverfile/THttpClientSession.h"
#include "fuzz/FuzzSupport.h"

#include <Poco/Net/HTTPClientSession.h>

#include <cstdint>
#include <memory>

namespace
{

// Owns the far end of its connection. Reads answers as the probe's own
// sessions do.
class PreloadedSession : public downloader::THttpClientSession<Poco::Net::HTTPClientSession>
{
public:
    explicit PreloadedSession(std::unique_ptr<fuzz::PreloadedConnection> connection)
        : THttpClientSession(connection->near), m_connection(std::move(connection))
    {
    }

private:
    std::unique_ptr<fuzz::PreloadedConnection> m_connection;
};

class PreloadedServerFile : public downloader::CHttpServerFile
{
public:
    PreloadedServerFile(const uint8_t* data, size_t size)
        : CHttpServerFile(L"http://user:secret@files.example.test/dir/archive%20v1.tar.gz?x=1", {},
                          downloader::ConfigPtr(new downloader::CConfig)),
          m_data(data), m_size(size)
    {
    }

    std::shared_ptr<Poco::Net::HTTPClientSession> CreateSession(const Poco::URI&) override
    {
        return std::make_shared<PreloadedSession>(std::make_unique<fuzz::PreloadedConnection>(m_data, m_size));
    }

private:
    const uint8_t* m_data;
    size_t m_size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::SilenceLogs();
    PreloadedServerFile file(data, size);
    const int32_t result = file.Probe();
    FUZZ_CHECK(file.GetFileSize() >= -1);
    if (result == 0)
    {
        FUZZ_CHECK(file.GetFileSize() >= 0);
        // A 206's total lies beyond the bytes 0-0 or 0-1 it sent.
        FUZZ_CHECK(!file.IsResumable() || file.GetFileSize() >= 1);
        FUZZ_CHECK(!file.GetFileName().empty());
    }
    return 0;
}
