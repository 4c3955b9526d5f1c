#include "downloader/serverfile/HttpProbeStep.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/UriReference.h"

#include <Poco/String.h>
#include <Poco/URI.h>

namespace downloader
{

namespace
{

bool IsRedirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

ProbeStep Kind(ProbeStep::Kind kind)
{
    ProbeStep step;
    step.kind = kind;
    return step;
}

ProbeStep RedirectStep(const ProbeAnswer& answer, int maxRedirects)
{
    if (!answer.location)
        return Kind(ProbeStep::Kind::NoLocation);
    const std::string location = Poco::trim(*answer.location);
    // Poco::URI::resolve reads "//host/path" as a path on this host.
    Poco::URI target(ResolveReference(common::ToUtf8(answer.url), location));
    // Poco writes user information back decoded, which may not parse again;
    // the probe gives the final URL the origin's own.
    target.setUserInfo("");
    // The fragment is the client's own: never sent, not part of the name.
    target.setFragment("");
    ProbeStep step;
    if (target.getScheme() != "http" && target.getScheme() != "https")
    {
        step.kind = ProbeStep::Kind::OtherScheme;
        step.url = common::ToWide(location);
        return step;
    }
    if (answer.redirects >= maxRedirects)
        return Kind(ProbeStep::Kind::TooManyRedirects);
    step.kind = ProbeStep::Kind::Redirect;
    step.url = common::ToWide(target.toString());
    return step;
}

} // namespace

ProbeStep NextProbeStep(const ProbeAnswer& answer, int maxRedirects)
{
    if (answer.status == 200 || answer.status == 206)
        return Kind(answer.unreadableLength ? ProbeStep::Kind::Malformed : ProbeStep::Kind::Accept);
    if (IsRedirect(answer.status))
        return RedirectStep(answer, maxRedirects);
    ProbeStep step;
    if (!answer.shape.range)
    {
        step.kind = ProbeStep::Kind::Fail;
        step.code = common::HttpStatusCode(answer.status);
        return step;
    }
    step.kind = ProbeStep::Kind::Retry;
    // A 404 may refuse the method: GET tries HEAD, and HEAD an unranged GET.
    if (answer.status == 404)
        step.shape = answer.shape.get ? ProbeShape{false, true} : ProbeShape{true, false};
    else
        step.shape = ProbeShape{answer.shape.get, false};
    return step;
}

} // namespace downloader
