#pragma once

#include <cstdint>
#include <string>

namespace cli
{

// pelorin-get's exit statuses. The numbers are stable: scripts tell failures
// apart by them. With several URLs the run ends with the highest status of
// its downloads.
enum ExitStatus : int
{
    kExitSuccess = 0,
    kExitFailed = 1,    // a failure none of the statuses below names, or an interruption
    kExitUsage = 2,     // bad arguments, or a URL of a list whose scheme cannot be fetched
    kExitChecksum = 3,  // --sha256 or a digest the server announced does not match
    kExitNetwork = 4,   // the host's name not resolved, the connection refused or broken
    kExitTls = 5,       // the server's certificate could not be verified
    kExitServer = 6,    // the server answered with an error (HTTP 4xx or 5xx, an FTP refusal) or malformed
    kExitLocalFile = 7, // a local file: missing folder, full disk, locked or unwritable file
};

// The exit status a download that ended with the result code `code` gives.
// kExcessiveRetries gives 1 here; a download that ran out of retries takes
// the status of its last attempt's code (CDownloadJob).
ExitStatus ExitStatusFor(int32_t code);

// The statuses with their meaning, one indented line each, for --help.
std::string ExitStatusHelp();

} // namespace cli
