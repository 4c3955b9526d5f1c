#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/HeaderMap.h"

#include <memory>
#include <string>

namespace downloader
{

class CServerFile;

// Picks the kind of server file from a URL's scheme. One per process.
class CServerFileFactory
{
public:
    // Thread-safe; the first call creates the factory.
    static std::shared_ptr<CServerFileFactory> GetInstance();

    virtual ~CServerFileFactory() = default;

    // Empty when the URL cannot be parsed or no kind handles its scheme.
    // "http" and "https" (over TLS) give the HTTP kind, "ftp" the FTP kind.
    virtual std::shared_ptr<CServerFile> Create(const std::wstring& url, const HeaderMap& headers,
                                                const ConfigPtr& config);
};

} // namespace downloader
