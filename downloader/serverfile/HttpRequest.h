#pragma once

#include "downloader/config/CConfig.h"
#include "downloader/config/CSubConfig.h"
#include "downloader/config/HeaderMap.h"

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/URI.h>

#include <memory>
#include <string>

namespace downloader
{

// What sets the probe's requests apart from a worker's; BuildHttpRequest does
// the rest the same for both.
struct HttpRequestOptions
{
    std::string method = Poco::Net::HTTPRequest::HTTP_GET;
    // Range unless the user's headers name one (the probe's first bytes);
    // empty for none.
    std::string defaultRange;
    // Range and If-Range over the user's (a worker's slice); empty for none.
    std::string range;
    std::string ifRange;
    // The URL's user information as written, for Basic authentication; empty
    // when this request may not carry it.
    std::string userInfo;
};

// The method the settings' group asks for (HEAD, GET or POST), else fallback.
std::string ConfiguredMethod(const SubConfigPtr& group, const std::string& fallback);

// An HTTP/1.1 request for uri's path and query. The settings' User-Agent and
// Referer and options.defaultRange give way to the user's headers, which give
// way to Accept-Encoding "identity" (sizes and ranges count stored bytes),
// and options.range and ifRange; credentials (AddCredentials) unless the
// user's headers carry Authorization.
Poco::Net::HTTPRequest BuildHttpRequest(const Poco::URI& uri, const HeaderMap& headers,
                                        const HttpRequestOptions& options, const CConfig& config);

// The URL-encoded form read from body ("a=1&b=2"), with request's Content-Type
// and Content-Length set for it: write it as the request's body.
std::shared_ptr<Poco::Net::HTMLForm> PreparePostForm(Poco::Net::HTTPRequest& request,
                                                     const std::string& body);

// Writes request to the debug log, as sender sends it to uri's host, with the
// values of secret headers hidden.
void LogHttpRequest(const std::string& sender, const Poco::URI& uri, const Poco::Net::HTTPRequest& request);

} // namespace downloader
