#include "common/ResultCode.h"

#include <Poco/Net/HTTPResponse.h>

// A code added to the catalogue without words must not build.
#pragma GCC diagnostic error "-Wswitch"

namespace common
{

namespace
{

// "HTTP 404 Not Found"; only the number when the status has no reason text.
std::string HttpStatusText(int32_t code)
{
    const int status = -code - 12000;
    const std::string reason =
        Poco::Net::HTTPResponse::getReasonForStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    return "HTTP " + std::to_string(status) + (reason == "???" || reason.empty() ? "" : " " + reason);
}

} // namespace

std::string ResultCodeText(int32_t code)
{
    // No default: every enumerator needs its words here.
    switch (static_cast<ResultCode>(code))
    {
    case kSuccess:
        return "success";
    case kStopped:
        return "stopped or aborted";
    case kSizeUnknown:
        return "the server reports no size";
    case kQuit:
        return "quit requested";
    case kNotComplete:
        return "Download not complete";
    case kStorageKept:
        return "the storage of an earlier run was taken up";
    case kInternalError:
        return "internal error";
    case kContentRangeUnreadable:
        return "the size in the server's range answer cannot be read";
    case kSplitFailed:
        return "Failed to split file";
    case kUnexpectedError:
        return "network error during the transfer";
    case kInvalidDescription:
        return "invalid download description";
    case kReadFailed:
        return "Failed to read file";
    case kWriteFailed:
        return "Failed to write file";
    case kFileNotFound:
        return "File not Found";
    case kFileLocked:
        return "File is locked";
    case kWriterNotStopped:
        return "the file writer did not stop in time";
    case kDestinationMissing:
        return "Destination directory does not exist";
    case kFtpServiceNotAvailable:
        return "the FTP server takes no more connections (421)";
    case kHostNotFound:
        return "host not found or connection failed";
    case kLoginRefused:
        return "login failed";
    case kSchemeNotFound:
        return "redirected to another scheme";
    case kTlsVerificationFailed:
        return "TLS certificate verification failed";
    case kUnsupportedProtocol:
        return "unsupported protocol";
    case kPartFileMissing:
        return "Can not split / find part file";
    case kInterrupted:
        return "interrupted";
    case kConnectionFailed:
        return "connection failed or broke off";
    case kNotConnected:
        return "not connected";
    case kExcessiveRetries:
        return "too many retries";
    case kFtpFileNotFound:
        return "file not found on the FTP server";
    case kLoginStepFailed:
        return "Login Implement fail";
    case kTooManyProbes:
        return "too many redirects or repeated probes of one URL";
    case kHeaderInvalid:
        return "the storage path is too long";
    case kStorageNotCreated:
        return "the storage files cannot be created (is the disk full?)";
    case kRemoteFileChanged:
        return "the remote file changed during the download, and again after it started over";
    case kDigestMismatch:
        return "the file does not have the digest the server announced";
    case kMalformedResponse:
        return "the server's answer is malformed";
    case kProbeFailed:
        return "the probe failed";
    case kHttpOk:
    case kHttpPartialContent:
    case kHttpForbidden:
    case kHttpNotFound:
    case kHttpTooManyRequests:
    case kHttpInternalServerError:
    case kHttpServiceUnavailable:
        return HttpStatusText(code);
    }
    // Statuses the catalogue does not name; the rest of the HTTP range has no
    // status behind it.
    if (code <= HttpStatusCode(100) && code >= HttpStatusCode(599))
        return HttpStatusText(code);
    return "unknown result code";
}

} // namespace common
