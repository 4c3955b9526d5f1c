#pragma once

namespace pelorin
{

// The installer program's exit status. Failures never reach the screen; a
// script or a deployment tool that runs the installer tells them by this.
// The package's own exit status is not looked at.
enum InstallerExitStatus : int
{
    kPackageRan = 0,         // a package was downloaded, verified and run
    kDownloadFailed = 1,     // no package was downloaded (the log says why)
    kPackageNotVerified = 2, // downloaded, but not verified: deleted unrun
    kPackageNotStarted = 3,  // verified, but it could not be started
};

} // namespace pelorin
