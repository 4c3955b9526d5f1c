#include "app/CPackageVerifier.h"

#include <algorithm>

#include "common/TextConversion.h"

#include <Poco/DigestStream.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/SHA2Engine.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/URI.h>

namespace pelorin
{

CPackageVerifier::CPackageVerifier(std::string expectedSha256) : m_expectedSha256(Poco::toLower(expectedSha256)) {}

std::string CPackageVerifier::Sha256OfFile(const std::string& path)
{
    Poco::FileInputStream input(path);
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    Poco::DigestOutputStream digest(engine);
    Poco::StreamCopier::copyStream(input, digest);
    digest.close();
    if (input.bad())
        throw Poco::ReadFileException(path);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

bool CPackageVerifier::IsVerified(const std::string& path, const std::vector<std::wstring>& sourceUrls) const
{
    try
    {
        if (!m_expectedSha256.empty())
            return Sha256OfFile(path) == m_expectedSha256;
        // Bytes over http do not pass as https because another source was.
        return !sourceUrls.empty() && std::all_of(sourceUrls.begin(), sourceUrls.end(), [](const std::wstring& url) {
                   return Poco::URI(common::ToUtf8(url)).getScheme() == "https";
               });
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace pelorin
