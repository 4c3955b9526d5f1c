#pragma once

#include <cstdint>
#include <string>

namespace common
{

// Every result code of the engine, pelorin-get and the installer. Codes travel
// as int32_t (CResult, the task's API, stored results, exit reports); an
// enumerator converts to it implicitly. The values are fixed: logs, scripts
// and tests read them. 0 is success, a negative code a failure, a positive
// code an outcome that is not a failure. docs/result-codes.md lists what a
// user sees for each.
enum ResultCode : int32_t
{
    kSuccess = 0,         // done; a part or segment complete
    kStopped = 10602,     // a stop or abort was requested
    kSizeUnknown = 10603, // the server answered without a usable size
    kQuit = 10605,        // a quit (for a merge: a pause) was requested
    kNotComplete = 10608, // a segment of the download is not complete yet
    kStorageKept = 10615, // the storage of an earlier run was taken up again

    kInternalError = -1,              // an unexpected exception, or no other code applies
    kContentRangeUnreadable = -4,     // the size in the server's Content-Range cannot be read
    kSplitFailed = -5,                // the part count is below 1
    kUnexpectedError = -7,            // an exception of the network library ended the transfer
    kInvalidDescription = -10,        // the worker's description lacks the URL, part file or offset
    kReadFailed = -1002,              // reading a part file or the data file failed
    kWriteFailed = -1003,             // writing a file failed, or no write request could be had
    kFileNotFound = -1004,            // a file is missing, or the number of parts is wrong
    kFileLocked = -1007,              // another writer or run holds the file
    kWriterNotStopped = -1008,        // a file writer did not acknowledge Finish or Abort in time
    kDestinationMissing = -1203,      // the destination folder does not exist
    kFtpServiceNotAvailable = -10421, // FTP reply 421: the server takes no more connections now
    kHostNotFound = -10500,           // the host's name does not resolve, the URL has none, or a time-out
    kLoginRefused = -10501,           // the FTP server refused the login
    kSchemeNotFound = -10502,         // no usable scheme, or a redirect leads to another scheme
    kTlsVerificationFailed = -10503,  // the server's TLS certificate failed verification (chain or host name)
    kUnsupportedProtocol = -10600,    // no server file or worker exists for the URL's scheme
    kPartFileMissing = -10601,        // a part file is missing, or the storage has no segments
    kInterrupted = -10602,            // the probe or Start was cut short by Stop
    kConnectionFailed = -10606,       // the connection was refused, reset, closed or broke off (retried)
    kNotConnected = -10607,           // the HTTP session's socket is not connected after the request
    kExcessiveRetries = -10609,       // the retry limit was reached
    kFtpFileNotFound = -10610,        // the FTP server does not know the file (SIZE gave 550)
    kLoginStepFailed = -10611,        // the protocol's login step raised an exception
    kTooManyProbes = -10612,          // too many redirects, or one URL probed too often in a row
    kHeaderInvalid = -10613,          // the segment header file cannot be set up or read back
    kStorageNotCreated = -10614,      // the header file or the data file cannot be created or sized
    kRemoteFileChanged = -10620,      // the file changed or is not the probed one; the task starts over once
    kDigestMismatch = -10621,         // the file lacks the digest the server announced
    kMalformedResponse = -10622,      // the server's answer breaks HTTP framing (length, chunks, head); not retried
    kProbeFailed = -12000,            // an exception ended the probe

    // HTTP status s travels as -(12000 + s) (HttpStatusCode); these are the
    // statuses the engine and the installer name.
    kHttpOk = -12200,                  // a 200 to a range request, or of another length than probed
    kHttpPartialContent = -12206,      // a 206 that does not carry the bytes asked for
    kHttpForbidden = -12403,           // a refusal (CDownloader::IsRefusal)
    kHttpNotFound = -12404,            // the file is not there; the installer logs it
    kHttpTooManyRequests = -12429,     // a refusal
    kHttpInternalServerError = -12500, // the installer logs it
    kHttpServiceUnavailable = -12503,  // a refusal
};

// The code an HTTP status travels as.
constexpr int32_t HttpStatusCode(int status)
{
    return -(12000 + status);
}

// Whether code lies in the HTTP status range -12999..-12000. kProbeFailed
// (-12000) is inside: the retry loop treats it like a status.
constexpr bool IsHttpStatusCode(int32_t code)
{
    return code >= -12999 && code <= -12000;
}

// Words for a person, the same in pelorin-get and the installer's log:
// "File is locked", "HTTP 404 Not Found"; "unknown result code" for a code
// outside the catalogue.
std::string ResultCodeText(int32_t code);

} // namespace common
