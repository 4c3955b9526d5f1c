#include "downloader/serverfile/HttpRequest.h"

#include "common/Logging.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/HttpSession.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPMessage.h>

#include <sstream>

namespace downloader
{

using common::Log;

std::string ConfiguredMethod(const SubConfigPtr& group, const std::string& fallback)
{
    if (!group)
        return fallback;
    const std::string configured = common::ToUtf8(group->GetRequestMethod());
    return configured == "HEAD" || configured == "GET" || configured == "POST" ? configured : fallback;
}

Poco::Net::HTTPRequest BuildHttpRequest(const Poco::URI& uri, const HeaderMap& headers,
                                        const HttpRequestOptions& options, const CConfig& config)
{
    std::string target;
    Poco::URI::encode(uri.getPath().empty() ? "/" : uri.getPath(), "?#", target);
    if (!uri.getRawQuery().empty())
        target += "?" + uri.getRawQuery();
    Poco::Net::HTTPRequest request(options.method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    // Every request of a download, not only the probe, says who asks and why.
    if (!config.GetUserAgent().empty())
        request.set("User-Agent", common::ToUtf8(config.GetUserAgent()));
    if (!config.GetReferrer().empty())
        request.set("Referer", common::ToUtf8(config.GetReferrer()));
    if (!options.defaultRange.empty())
        request.set("Range", options.defaultRange);
    for (const auto& [name, value] : headers)
        request.set(common::ToUtf8(name), common::ToUtf8(value));
    AddCredentials(request, uri, options.userInfo, config);
    // Bytes are spliced at their offsets: an encoded body would not fit.
    request.set("Accept-Encoding", "identity");
    if (!options.range.empty())
        request.set("Range", options.range);
    if (!options.ifRange.empty())
        request.set("If-Range", options.ifRange);
    return request;
}

std::shared_ptr<Poco::Net::HTMLForm> PreparePostForm(Poco::Net::HTTPRequest& request, const std::string& body)
{
    auto form = std::make_shared<Poco::Net::HTMLForm>();
    std::istringstream text(body);
    form->read(text);
    form->setEncoding(Poco::Net::HTMLForm::ENCODING_URL);
    form->prepareSubmit(request);
    return form;
}

void LogHttpRequest(const std::string& sender, const Poco::URI& uri, const Poco::Net::HTTPRequest& request)
{
    if (!Log().debug())
        return;
    std::ostringstream dump;
    dump << sender << " send request\nHost: " << uri.getHost() << "\n"
         << request.getMethod() << " " << request.getURI() << "\n";
    for (const auto& [name, value] : request)
        dump << name << ": " << (IsSecretHeader(name) ? "(hidden)" : value) << "\n";
    Log().debug(dump.str());
}

} // namespace downloader
