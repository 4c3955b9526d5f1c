#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <fstream>

namespace
{

struct ToolRun
{
    int status = -1;
    std::string out;
};

// Runs the built tool; standard error is left to the test's output.
ToolRun PelorinGet(const std::vector<std::string>& args)
{
    Poco::Pipe out;
    Poco::ProcessHandle handle = Poco::Process::launch(PELORIN_GET_PATH, args, nullptr, &out, nullptr);
    Poco::PipeInputStream stream(out);
    ToolRun run;
    Poco::StreamCopier::copyToString(stream, run.out);
    run.status = handle.wait();
    return run;
}

} // namespace

TEST(PelorinGetTest, ProbeJsonAgainstNginx)
{
    testsupport::TempDir root;
    std::ofstream(root / "sample.bin") << std::string(4096, 's');
    testsupport::NginxServer nginx({root.Path(), {}, {}});

    ToolRun found = PelorinGet({"probe", nginx.HttpUrl("/sample.bin"), "--json"});
    EXPECT_EQ(found.status, 0) << found.out;
    auto object = Poco::JSON::Parser().parse(found.out).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(object->getValue<int>("code"), 0);
    EXPECT_EQ(object->getValue<Poco::Int64>("size"), 4096);
    EXPECT_TRUE(object->getValue<bool>("resumable"));
    EXPECT_EQ(object->getValue<std::string>("name"), "sample.bin");
    EXPECT_EQ(object->getValue<std::string>("url"), nginx.HttpUrl("/sample.bin"));
    EXPECT_EQ(object->getValue<std::string>("error"), "");

    ToolRun missing = PelorinGet({"probe", "--json", nginx.HttpUrl("/missing.bin")});
    EXPECT_EQ(missing.status, 1);
    auto failure = Poco::JSON::Parser().parse(missing.out).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(failure->getValue<int>("code"), -12404);
    EXPECT_EQ(failure->getValue<Poco::Int64>("size"), -2);

    ToolRun human = PelorinGet({"probe", nginx.HttpUrl("/missing.bin")});
    EXPECT_EQ(human.status, 1);
    EXPECT_NE(human.out.find("-12404 (HTTP 404 Not Found)"), std::string::npos) << human.out;
}

TEST(PelorinGetTest, UsageErrorsExitWithTwo)
{
    const std::vector<std::string> cases[] = {
        {},
        {"probe"},
        {"probe", "http://a/", "http://b/"},
        {"probe", "--no-such-option", "http://a/"},
        {"fetch-everything"},
    };
    for (const auto& args : cases)
        EXPECT_EQ(PelorinGet(args).status, 2) << (args.empty() ? "" : args.back());
    ToolRun unsupported = PelorinGet({"probe", "gopher://h/f"});
    EXPECT_EQ(unsupported.status, 1);
    EXPECT_NE(unsupported.out.find("-10600 (unsupported protocol)"), std::string::npos) << unsupported.out;
}
