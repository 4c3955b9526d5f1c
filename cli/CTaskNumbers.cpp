#include "cli/CTaskNumbers.h"

#include "downloader/serverfile/HttpSession.h"
#include "downloader/storage/StoragePreparation.h"

#include <Poco/SHA2Engine.h>

#include <filesystem>

namespace cli
{

namespace
{

constexpr int64_t kNumberSpace = int64_t{1} << 40;

// The storage an earlier build left for a lone URL under task number 0, named
// after the name the URL suggests (the server's own name is known only after
// the probe): a segment header file, or the first file of the part-file scheme.
bool HasEarlierStorage(const std::string& url, const std::string& folder, const std::string& output)
{
    for (const std::string suffix : {".kxsegment_0_header", ".kxpart0_0"})
    {
        const std::string name = downloader::DeriveOutputName(output, url, !output.empty(), 255 - suffix.size());
        std::error_code error;
        if (std::filesystem::exists(std::filesystem::path(folder) / (name + suffix), error))
            return true;
    }
    return false;
}

} // namespace

int64_t CTaskNumbers::Hash(const std::string& url, const std::string& folder, const std::string& output)
{
    const std::string withoutCredentials = downloader::WithoutCredentials(url);
    const std::string key =
        withoutCredentials.substr(0, withoutCredentials.find('#')) + '\n' + folder + '\n' + output;
    // Not OpenSSL's: each of its engines sets the library up and down again.
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(key.data(), key.size());
    const Poco::DigestEngine::Digest& digest = engine.digest();
    uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = value << 8 | digest[i];
    const auto number = static_cast<int64_t>(value % static_cast<uint64_t>(kNumberSpace));
    return number == 0 ? 1 : number;
}

int64_t CTaskNumbers::Number(const std::string& url, const std::string& folder, const std::string& output,
                             bool single)
{
    if (single && HasEarlierStorage(url, folder, output))
        return 0;
    int64_t number = Hash(url, folder, output);
    while (!m_taken.emplace(folder, number).second)
        number = number + 1 < kNumberSpace ? number + 1 : 1;
    return number;
}

} // namespace cli
