#include "ToolRun.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>

#include <thread>

namespace clitest
{

ToolRun RunTool(const std::vector<std::string>& args, const ToolOptions& options)
{
    Poco::Pipe in, out, err;
    const std::string directory = options.directory.empty() ? "." : options.directory;
    const Poco::Process::Env environment(options.environment.begin(), options.environment.end());
    Poco::ProcessHandle handle = Poco::Process::launch(PELORIN_GET_PATH, args, directory,
                                                       options.input ? &in : nullptr, &out,
                                                       options.captureErr ? &err : nullptr, environment);
    ToolRun run;
    std::thread writer([&] {
        if (!options.input)
            return;
        Poco::PipeOutputStream stream(in);
        stream << *options.input;
        stream.close();
    });
    std::thread errorReader([&] {
        if (!options.captureErr)
            return;
        Poco::PipeInputStream stream(err);
        Poco::StreamCopier::copyToString(stream, run.err);
    });
    Poco::PipeInputStream stream(out);
    Poco::StreamCopier::copyToString(stream, run.out);
    writer.join();
    errorReader.join();
    run.status = handle.wait();
    return run;
}

} // namespace clitest
