// The real pelorin-installer program in its demo configuration against nginx.
#include "app/InstallerExitStatus.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/LoopbackProcess.h"
#include "tests/support/NginxServer.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace
{

using namespace std::chrono_literals;

std::string RegexQuoted(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// What the program is given and how it must end. The package is served from
// /download/cv/corvane-setup.exe; a case may ask for another URL instead.
struct ProgramCase
{
    const char* name;
    enum class Where { Served, Missing, ClosedPort } where;
    bool rightHash;
    int exitStatus;
    // Found in the log, after "Name: "; {url} stands for the URL fetched.
    const char* logged;
};

class InstallerProgramTest : public ::testing::TestWithParam<ProgramCase>
{
};

TEST_P(InstallerProgramTest, ExitsWithWhatHappenedToThePackage)
{
    const ProgramCase& c = GetParam();
    testsupport::TempDir www;
    testsupport::TempDir dataHome;
    testsupport::TempDir results;
    const std::string script = apptest::PackageScript(results / "arguments");
    std::filesystem::create_directories(www / "download/cv");
    {
        std::ofstream(www / "download/cv/corvane-setup.exe", std::ios::binary) << script;
    }
    testsupport::NginxServer nginx({www.Path(), {}, {}});
    std::string url = nginx.HttpUrl("/download/cv/corvane-setup.exe");
    if (c.where == ProgramCase::Where::Missing)
        url = nginx.HttpUrl("/download/cv/missing-setup.exe");
    else if (c.where == ProgramCase::Where::ClosedPort)
        url = "http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/download/cv/corvane-setup.exe";

    Poco::Process::Env environment{
        {"XDG_DATA_HOME", dataHome.Path().string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"PELORIN_DEMO_PACKAGE_URL", url},
        {"PELORIN_DEMO_PACKAGE_SHA256", c.rightHash ? apptest::Sha256(script) : std::string(64, 'a')},
        {"PELORIN_DEMO_ECHO_PROGRESS", "1"},
    };
    Poco::Pipe output;
    Poco::ProcessHandle process =
        Poco::Process::launch(PELORIN_INSTALLER_PATH, {}, results.Path().string(), nullptr, &output, &output, environment);
    Poco::PipeInputStream outputStream(output);
    std::string printed;
    std::thread reader([&] { Poco::StreamCopier::copyToString(outputStream, printed); });

    int exitCode = -1;
    const bool exited = apptest::WaitUntil(
        [&] {
            exitCode = process.tryWait();
            return exitCode != -1;
        },
        60s);
    if (!exited)
        Poco::Process::kill(process);
    reader.join();
    ASSERT_TRUE(exited) << printed;
    EXPECT_EQ(exitCode, c.exitStatus) << printed;

    const std::filesystem::path dataFolder = dataHome / "Pelorin/Corvane";
    const std::string package = (dataFolder / "corvane-setup.exe").string();
    EXPECT_FALSE(std::filesystem::exists(package)) << "the package is deleted either way";
    const std::string log = testsupport::ReadFile(dataFolder / "Pelorin.log");
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[Error\]\[\d+\]Pelorin Test Log\n)")))
        << log;
    const bool ran = std::filesystem::exists(results / "arguments");
    EXPECT_EQ(ran, c.exitStatus == pelorin::kPackageRan);
    if (ran)
    {
        const std::string arguments = testsupport::ReadFile(results / "arguments");
        EXPECT_TRUE(std::regex_match(arguments, std::regex("/SUBAID\n1\n/AID\n4001\n/D1\n[0-9]+\n"))) << arguments;
        EXPECT_EQ(log.find("Name: "), std::string::npos) << log;
        // The last progress line is the whole download.
        const std::regex progressLine("Progress: [0-9]+%");
        std::string last;
        for (auto it = std::sregex_iterator(printed.begin(), printed.end(), progressLine); it != std::sregex_iterator(); ++it)
            last = it->str();
        EXPECT_EQ(last, "Progress: 100%") << printed;
    }
    else
    {
        std::string logged = c.logged;
        const std::string stamped = url + "?web_ver=";
        for (std::size_t at; (at = logged.find("{url}")) != std::string::npos;)
            logged.replace(at, 5, RegexQuoted(stamped));
        for (std::size_t at; (at = logged.find("{package}")) != std::string::npos;)
            logged.replace(at, 9, RegexQuoted(package));
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[Warning\]\[\d+\]Name: )" + logged + "\n")))
            << logged << "\nin:\n" << log;
    }
}

// The log's patterns are regular expressions; {url} is the URL up to its
// version stamp, {package} the package's path.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallerProgramTest,
    ::testing::Values(
        ProgramCase{"Verified", ProgramCase::Where::Served, true, pelorin::kPackageRan, ""},
        ProgramCase{"NotVerified", ProgramCase::Where::Served, false, pelorin::kPackageNotVerified,
                    "{package}: Package not verified"},
        ProgramCase{"NotFound", ProgramCase::Where::Missing, true, pelorin::kDownloadFailed,
                    "Server Response: 404: {url}[0-9.]+: -12404 \\(HTTP 404 Not Found\\).*"},
        ProgramCase{"ConnectionRefused", ProgramCase::Where::ClosedPort, true, pelorin::kDownloadFailed,
                    ": Not connect to internet: {url}[0-9.]+: -10606 \\([^)]*\\): .*Connection refused.*"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
