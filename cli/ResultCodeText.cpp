#include "cli/ResultCodeText.h"

#include <Poco/Net/HTTPResponse.h>

#include <map>

namespace cli
{

std::string ResultCodeText(int32_t code)
{
    static const std::map<int32_t, std::string> texts = {
        {0, "success"},
        {10602, "stopped or aborted"},
        {10603, "the server reports no size"},
        {10605, "quit requested"},
        {10608, "Download not complete"},
        {-1, "internal error"},
        {-5, "Failed to split file"},
        {-10, "invalid download description"},
        {-1003, "Failed to write file"},
        {-1004, "File not Found"},
        {-1007, "File is locked"},
        {-1008, "the file writer did not stop in time"},
        {-1203, "Destination directory does not exist"},
        {-10601, "Can not split / find part file"},
        {-10602, "interrupted"},
        {-10607, "not connected"},
        {-10611, "Login Implement fail"},
        {-10613, "the storage path is too long"},
        {-10614, "the storage files cannot be created (is the disk full?)"},
        {-10620, "the remote file changed during the download, and again after it started over"},
        {-10621, "the file does not have the digest the server announced"},
        {-4, "the size in the server's range answer cannot be read"},
        {-7, "network error during the transfer"},
        {-10500, "host not found or connection failed"},
        {-10421, "the FTP server takes no more connections (421)"},
        {-10501, "login failed"},
        {-10502, "redirected to another scheme"},
        {-10600, "unsupported protocol"},
        {-10606, "connection failed or broke off"},
        {-10609, "too many retries"},
        {-10610, "file not found on the FTP server"},
        {-10612, "too many redirects or repeated probes of one URL"},
        {-12000, "the probe failed"},
    };
    auto found = texts.find(code);
    if (found != texts.end())
        return found->second;
    if (code <= -12100 && code >= -12599)
    {
        const int status = -code - 12000;
        std::string reason =
            Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
        return "HTTP " + std::to_string(status) + (reason == "???" || reason.empty() ? "" : " " + reason);
    }
    return "unknown result code";
}

} // namespace cli
