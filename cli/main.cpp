// pelorin-get: the download engine's command-line front end.
// The first argument names the command; "probe" is the only one so far.

#include "cli/CProbeCommand.h"

#include <Poco/Exception.h>

#include <cstring>
#include <iostream>
#include <vector>

namespace
{

int Usage(std::ostream& out, int status)
{
    out << "Usage: pelorin-get probe URL [options]\n"
           "  Probes URL (http, https, ftp) and prints the result code and its meaning, the\n"
           "  size, whether the download can resume, the file name, the final URL\n"
           "  and the error message.\n"
           "Options:\n"
        << cli::CProbeCommand::OptionHelp()
        << "Exit status: 0 for result 0 or 10603, 1 for any other result, 2 for a\n"
           "usage error.\n";
    return status;
}

int RunProbe(int argc, char** argv)
{
    cli::CProbeCommand command;
    try
    {
        command.init(argc, argv);
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "pelorin-get: " << e.displayText() << "\n";
        return Usage(std::cerr, cli::CProbeCommand::ExitUsage);
    }
    const int status = command.run();
    if (status == cli::CProbeCommand::ExitHelp)
        return Usage(std::cout, 0);
    if (status == cli::CProbeCommand::ExitUsage)
        return Usage(std::cerr, status);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage(std::cerr, cli::CProbeCommand::ExitUsage);
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)
        return Usage(std::cout, 0);
    if (std::strcmp(argv[1], "probe") == 0)
    {
        // The command sees its own arguments, with "probe" in the program's place.
        return RunProbe(argc - 1, argv + 1);
    }
    std::cerr << "pelorin-get: unknown command \"" << argv[1] << "\"\n";
    return Usage(std::cerr, cli::CProbeCommand::ExitUsage);
}
