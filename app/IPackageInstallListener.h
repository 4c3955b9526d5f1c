#pragma once

namespace pelorin
{

// Told once, on the installer's thread, when every package has been run (or
// skipped) and deleted.
class IPackageInstallListener
{
public:
    virtual ~IPackageInstallListener() = default;
    virtual void OnPackageInstalled() = 0;
};

} // namespace pelorin
