#pragma once

#include <memory>
#include <string>

namespace downloader
{

class CDownloader;

// Picks the worker class for a URL. Stateless; callable from any thread.
class CDownloaderFactory
{
public:
    virtual ~CDownloaderFactory() = default;

    // The process-wide factory, created on first use.
    static std::shared_ptr<CDownloaderFactory> GetInstance();

    // A new worker for url: HTTP(S) for "http..." (https included); empty for
    // "ftp..." until the FTP worker exists, and for anything else. The scheme
    // is compared without regard to case.
    virtual std::shared_ptr<CDownloader> CreateDownloader(const std::wstring& url);
};

} // namespace downloader
