#pragma once

#include <string>
#include <vector>

namespace pelorin
{

// What the installer fetches and how it trusts it. Fixed at build time; a
// build with demo overrides (the default) also reads these environment
// variables, which only the demo and the tests set:
//   PELORIN_DEMO_PACKAGE_URL     replaces the package URL
//   PELORIN_DEMO_PACKAGE_MIRRORS replaces the mirrors (URLs separated by ";")
//   PELORIN_DEMO_PACKAGE_SHA256  replaces the package's SHA-256
//   PELORIN_DEMO_TLS_CA_FILE     a PEM file of further trusted authorities
//   PELORIN_DEMO_ECHO_PROGRESS   "1": each progress refresh is also printed
//                                to standard output ("Progress: 42%")
class CInstallerSettings
{
public:
    // The build's settings, with the demo overrides applied when enabled.
    static CInstallerSettings Current();
    // The build's settings only.
    static CInstallerSettings Built();

    std::wstring packageUrl;
    // Further sources of the same package, fetched from together with
    // packageUrl; the package must pass the same check whichever gave it.
    std::vector<std::wstring> packageMirrors;
    std::wstring productName;
    // Lower-case hex; empty = none, then only a package fetched over https
    // (with a verified certificate) is run.
    std::string packageSha256;
    std::wstring tlsCaFile;
    bool echoProgress = false;
};

} // namespace pelorin
