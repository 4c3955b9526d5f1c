#include "app/CInstallerSettings.h"

#include "app/BuildSettings.h"
#include "common/TextConversion.h"

#include <Poco/String.h>

#include <algorithm>
#include <cstdlib>

namespace pelorin
{

namespace
{

// Read only by a build with the demo's overrides.
[[maybe_unused]] const char* Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

std::vector<std::wstring> SplitList(const std::string& list)
{
    std::vector<std::wstring> items;
    std::size_t start = 0;
    while (start <= list.size())
    {
        const std::size_t end = std::min(list.find(';', start), list.size());
        const std::string item = Poco::trim(list.substr(start, end - start));
        if (!item.empty())
            items.push_back(common::ToWide(item));
        start = end + 1;
    }
    return items;
}

} // namespace

CInstallerSettings CInstallerSettings::Built()
{
    CInstallerSettings settings;
    settings.packageUrl = common::ToWide(PELORIN_BUILT_PACKAGE_URL);
    settings.packageMirrors = SplitList(PELORIN_BUILT_PACKAGE_MIRRORS);
    settings.productName = common::ToWide(PELORIN_BUILT_PRODUCT_NAME);
    settings.packageSha256 = Poco::toLower(std::string(PELORIN_BUILT_PACKAGE_SHA256));
    return settings;
}

CInstallerSettings CInstallerSettings::Current()
{
    CInstallerSettings settings = Built();
#if PELORIN_DEMO_OVERRIDES
    if (const char* url = Variable("PELORIN_DEMO_PACKAGE_URL"))
        settings.packageUrl = common::ToWide(url);
    if (const char* mirrors = Variable("PELORIN_DEMO_PACKAGE_MIRRORS"))
        settings.packageMirrors = SplitList(mirrors);
    if (const char* sha256 = Variable("PELORIN_DEMO_PACKAGE_SHA256"))
        settings.packageSha256 = Poco::toLower(std::string(sha256));
    if (const char* caFile = Variable("PELORIN_DEMO_TLS_CA_FILE"))
        settings.tlsCaFile = common::ToWide(caFile);
    if (const char* echo = Variable("PELORIN_DEMO_ECHO_PROGRESS"))
        settings.echoProgress = std::string(echo) == "1";
#endif
    return settings;
}

} // namespace pelorin
