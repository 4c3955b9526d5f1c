#include "cli/ExitStatus.h"

#include "common/ResultCode.h"

// A result code added to the catalogue without an exit status must not build.
#pragma GCC diagnostic error "-Wswitch"

namespace cli
{

ExitStatus ExitStatusFor(int32_t code)
{
    if (common::IsHttpStatusCode(code) && code <= common::HttpStatusCode(400))
        return kExitServer;
    // No default: every enumerator needs its status here.
    switch (static_cast<common::ResultCode>(code))
    {
    case common::kSuccess:
        return kExitSuccess;

    case common::kDigestMismatch:
        return kExitChecksum;

    case common::kHostNotFound:
    case common::kConnectionFailed:
    case common::kNotConnected:
    case common::kUnexpectedError:
    case common::kProbeFailed:
        return kExitNetwork;

    case common::kTlsVerificationFailed:
        return kExitTls;

    case common::kHttpForbidden:
    case common::kHttpNotFound:
    case common::kHttpTooManyRequests:
    case common::kHttpInternalServerError:
    case common::kHttpServiceUnavailable:
    case common::kFtpFileNotFound:
    case common::kFtpServiceNotAvailable:
    case common::kLoginRefused:
    case common::kMalformedResponse:
        return kExitServer;

    case common::kReadFailed:
    case common::kWriteFailed:
    case common::kFileNotFound:
    case common::kFileLocked:
    case common::kWriterNotStopped:
    case common::kDestinationMissing:
    case common::kPartFileMissing:
    case common::kHeaderInvalid:
    case common::kStorageNotCreated:
        return kExitLocalFile;

    // Not failures of their own; a download that ends with one has no file.
    case common::kStopped:
    case common::kSizeUnknown:
    case common::kQuit:
    case common::kNotComplete:
    case common::kStorageKept:
    case common::kInternalError:
    case common::kContentRangeUnreadable:
    case common::kSplitFailed:
    case common::kInvalidDescription:
    case common::kSchemeNotFound:
    case common::kUnsupportedProtocol:
    case common::kInterrupted:
    case common::kExcessiveRetries:
    case common::kLoginStepFailed:
    case common::kTooManyProbes:
    case common::kRemoteFileChanged:
    case common::kHttpOk:
    case common::kHttpPartialContent:
        return kExitFailed;
    }
    return code == 0 ? kExitSuccess : kExitFailed;
}

std::string ExitStatusHelp()
{
    return "  0  success\n"
           "  1  failed or interrupted, for a reason not listed here; a download out of\n"
           "     retries has the status of what its attempts ran into\n"
           "  2  usage error, or a URL of a list with a scheme other than http, https, ftp\n"
           "  3  checksum mismatch (--sha256, or a digest the server announced)\n"
           "  4  network: host name not resolved, connection refused, failed or broken\n"
           "  5  TLS: the server's certificate could not be verified\n"
           "  6  the server answered with an error (HTTP 4xx or 5xx, an FTP refusal)\n"
           "     or with a malformed answer\n"
           "  7  local file: a folder that cannot be made, full disk, file locked or\n"
           "     unwritable\n";
}

} // namespace cli
