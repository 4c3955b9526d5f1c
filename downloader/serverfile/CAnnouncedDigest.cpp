#include "downloader/serverfile/CAnnouncedDigest.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"

#include <Poco/Base64Decoder.h>
#include <Poco/DigestEngine.h>
#include <Poco/Logger.h>
#include <Poco/SHA2Engine.h>
#include <Poco/String.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace downloader
{

namespace
{

void LogDebug(const std::string& text)
{
    try
    {
        if (Poco::Logger::root().debug())
            Poco::Logger::root().debug(text);
    }
    catch (...)
    {
    }
}

// Algorithm (lower case) to its value, as written, from a comma-separated
// list of "name=value" members; parameters after ";" are dropped.
std::map<std::string, std::string> Members(const std::string& header)
{
    std::map<std::string, std::string> members;
    std::istringstream list(header);
    std::string member;
    while (std::getline(list, member, ','))
    {
        member = Poco::trim(member.substr(0, member.find(';')));
        const std::size_t equals = member.find('=');
        if (equals == std::string::npos)
            continue;
        members[Poco::toLower(Poco::trim(member.substr(0, equals)))] = Poco::trim(member.substr(equals + 1));
    }
    return members;
}

// Base64 to hex; "" when the text does not decode to expectedBytes bytes.
std::string Base64ToHex(const std::string& text, std::size_t expectedBytes)
{
    try
    {
        std::istringstream in(text);
        Poco::Base64Decoder decoder(in);
        // Read through the stream, which turns the decoder's error into
        // badbit: built from stream iterators, a string that a throw cut
        // short was reported leaked under libFuzzer (fuzz_http_response).
        std::string bytes;
        char buffer[64];
        while (decoder.read(buffer, sizeof buffer) || decoder.gcount() > 0)
            bytes.append(buffer, static_cast<std::size_t>(decoder.gcount()));
        if (decoder.bad() || bytes.size() != expectedBytes)
            return {};
        return Poco::DigestEngine::digestToHex(Poco::DigestEngine::Digest(bytes.begin(), bytes.end()));
    }
    catch (const std::exception&)
    {
        return {};
    }
}

} // namespace

CAnnouncedDigest CAnnouncedDigest::FromHeaders(const std::string& reprDigest, const std::string& digest)
{
    // Repr-Digest is a structured dictionary: byte sequences between colons.
    // Digest (RFC 3230) writes bare base64.
    const bool structured = !Poco::trim(reprDigest).empty();
    const std::map<std::string, std::string> members = Members(structured ? reprDigest : digest);
    CAnnouncedDigest result;
    for (const auto& [algorithm, bytes] : {std::pair<std::string, std::size_t>{"sha-512", 64}, {"sha-256", 32}})
    {
        const auto found = members.find(algorithm);
        if (found == members.end())
            continue;
        std::string value = found->second;
        if (structured)
        {
            if (value.size() < 2 || value.front() != ':' || value.back() != ':')
                continue;
            value = value.substr(1, value.size() - 2);
        }
        const std::string hex = Base64ToHex(value, bytes);
        if (hex.empty())
        {
            LogDebug("Announced " + algorithm + " digest does not decode: " + found->second);
            continue;
        }
        result.m_algorithm = algorithm;
        result.m_hex = hex;
        return result;
    }
    for (const auto& [algorithm, value] : members)
        LogDebug("Announced digest ignored (algorithm " + algorithm + " not checked)");
    return result;
}

std::string CAnnouncedDigest::Describe() const
{
    return IsEmpty() ? std::string() : m_algorithm + "=" + m_hex;
}

bool CAnnouncedDigest::Matches(const std::string& bytes) const
{
    if (IsEmpty())
        return true;
    Poco::SHA2Engine engine(m_algorithm == "sha-512" ? Poco::SHA2Engine::SHA_512 : Poco::SHA2Engine::SHA_256);
    engine.update(bytes.data(), bytes.size());
    return Poco::DigestEngine::digestToHex(engine.digest()) == m_hex;
}

common::CResult CAnnouncedDigest::Verify(const std::string& path, const std::function<bool()>& stopped) const
{
    common::CResult result(L"CAnnouncedDigest::Verify");
    if (IsEmpty())
        return result;
    Poco::SHA2Engine engine(m_algorithm == "sha-512" ? Poco::SHA2Engine::SHA_512 : Poco::SHA2Engine::SHA_256);
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        result.Add(common::kReadFailed, common::ToWide("Failed to read file for the digest check: " + path));
        return result;
    }
    std::vector<char> buffer(1 << 20);
    while (in)
    {
        if (stopped && stopped())
        {
            result.Add(common::kStopped, L"Digest check stopped");
            return result;
        }
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            engine.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
    {
        result.Add(common::kReadFailed, common::ToWide("Failed to read file for the digest check: " + path));
        return result;
    }
    const std::string actual = Poco::DigestEngine::digestToHex(engine.digest());
    if (actual != m_hex)
        result.Add(common::kDigestMismatch,
                   common::ToWide("The server announced " + m_algorithm + " " + m_hex +
                                  ", the downloaded file has " + actual + "; kept as " + path));
    return result;
}

} // namespace downloader
