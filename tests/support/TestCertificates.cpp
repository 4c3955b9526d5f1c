#include "tests/support/TestCertificates.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace testsupport
{

namespace
{

void Run(const std::string& command)
{
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

} // namespace

TestCertificates::TestCertificates()
{
    const std::string d = m_dir.Path().string();
    m_ca = m_dir / "ca.pem";
    const std::string newKey = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    Run(newKey + "-x509 -days 2 -subj /CN=Pelorin-Test-CA -keyout " + d + "/ca.key -out " + m_ca.string() +
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");

    auto issue = [&](const std::string& name, const std::string& subject, const std::string& altNames) {
        {
            std::ofstream ext(m_dir / (name + ".ext"));
            ext << "basicConstraints=CA:FALSE\n"
                   "keyUsage=digitalSignature\n"
                   "extendedKeyUsage=serverAuth\n"
                   "subjectAltName="
                << altNames << "\n";
        }
        Run(newKey + "-subj /CN=" + subject + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr");
        Run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + m_ca.string() + " -CAkey " + d +
            "/ca.key -CAcreateserial -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
    };
    issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
    issue("wronghost", "wrong.example", "DNS:wrong.example");
    m_serverCertificate = m_dir / "server.pem";
    m_serverKey = m_dir / "server.key";
    m_wrongHostCertificate = m_dir / "wronghost.pem";
    m_wrongHostKey = m_dir / "wronghost.key";
}

} // namespace testsupport
