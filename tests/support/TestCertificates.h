#pragma once

#include "tests/support/TempDir.h"

#include <filesystem>

namespace testsupport
{

// A test certificate authority and server certificates made with the openssl
// command in a temporary folder (EC keys, so it takes tens of milliseconds).
// Throws std::runtime_error when openssl fails.
class TestCertificates
{
public:
    TestCertificates();

    // The authority's certificate: trust it (TlsCaFile) to accept Server().
    const std::filesystem::path& CaFile() const { return m_ca; }
    // Signed by the authority, for localhost and 127.0.0.1 (subjectAltName).
    const std::filesystem::path& ServerCertificate() const { return m_serverCertificate; }
    const std::filesystem::path& ServerKey() const { return m_serverKey; }
    // Signed by the authority, but only for wrong.example.
    const std::filesystem::path& WrongHostCertificate() const { return m_wrongHostCertificate; }
    const std::filesystem::path& WrongHostKey() const { return m_wrongHostKey; }

private:
    TempDir m_dir;
    std::filesystem::path m_ca;
    std::filesystem::path m_serverCertificate;
    std::filesystem::path m_serverKey;
    std::filesystem::path m_wrongHostCertificate;
    std::filesystem::path m_wrongHostKey;
};

} // namespace testsupport
