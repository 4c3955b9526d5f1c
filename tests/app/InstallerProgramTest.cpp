// The real pelorin-installer program in its demo configuration against nginx.
#include "tests/app/AppTestSupport.h"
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

struct ProgramCase
{
    const char* name;
    bool rightHash;
};

class InstallerProgramTest : public ::testing::TestWithParam<ProgramCase>
{
};

TEST_P(InstallerProgramTest, RunsOnlyAVerifiedPackageAndExits)
{
    testsupport::TempDir www;
    testsupport::TempDir dataHome;
    testsupport::TempDir results;
    const std::string script = apptest::PackageScript(results / "arguments");
    std::filesystem::create_directories(www / "download/cv");
    {
        std::ofstream(www / "download/cv/corvane-setup.exe", std::ios::binary) << script;
    }
    testsupport::NginxServer nginx({www.Path(), {}, {}});

    Poco::Process::Env environment{
        {"XDG_DATA_HOME", dataHome.Path().string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"PELORIN_DEMO_PACKAGE_URL", nginx.HttpUrl("/download/cv/corvane-setup.exe")},
        {"PELORIN_DEMO_PACKAGE_SHA256", GetParam().rightHash ? apptest::Sha256(script) : std::string(64, 'a')},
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
    EXPECT_EQ(exitCode, 0) << printed;

    const std::filesystem::path dataFolder = dataHome / "Pelorin/Corvane";
    const std::string package = (dataFolder / "corvane-setup.exe").string();
    EXPECT_FALSE(std::filesystem::exists(package)) << "the package is deleted either way";
    const std::string log = testsupport::ReadFile(dataFolder / "Pelorin.log");
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[Error\]\[\d+\]Pelorin Test Log\n)")))
        << log;
    if (GetParam().rightHash)
    {
        const std::string arguments = testsupport::ReadFile(results / "arguments");
        EXPECT_TRUE(std::regex_match(arguments, std::regex("/SUBAID\n1\n/AID\n4001\n/D1\n[0-9]+\n"))) << arguments;
        EXPECT_EQ(log.find("Name: "), std::string::npos) << log;
    }
    else
    {
        EXPECT_FALSE(std::filesystem::exists(results / "arguments")) << "an unverified package ran";
        EXPECT_NE(log.find("[Warning]"), std::string::npos) << log;
        EXPECT_NE(log.find("Name: " + package + ": Package not verified\n"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Hashes, InstallerProgramTest,
                         ::testing::Values(ProgramCase{"Verified", true}, ProgramCase{"NotVerified", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
