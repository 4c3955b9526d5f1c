// pelorin-get: the download engine's command-line front end.
// The first argument names the command ("get", "probe"); a URL or an option
// in its place means "get".

#include "cli/CGetCommand.h"
#include "cli/CProbeCommand.h"

#include <Poco/Exception.h>

#include <cstring>
#include <iostream>
#include <vector>

namespace
{

int Usage(std::ostream& out, int status)
{
    out << "Usage: pelorin-get [get] URL [options]\n"
           "  Downloads URL (http, https, ftp) into a folder over several connections.\n"
           "  Run the same command again after an interruption to resume.\n"
           "Options:\n"
        << cli::CGetCommand::OptionHelp()
        << "Exit status: 0 success, 1 failed or interrupted download, 2 usage error,\n"
           "3 checksum mismatch.\n\n"
           "Usage: pelorin-get probe URL [options]\n"
           "  Probes URL (http, https, ftp) and prints the result code and its meaning, the\n"
           "  size, whether the download can resume, the file name, the final URL\n"
           "  and the error message.\n"
           "Options:\n"
        << cli::CProbeCommand::OptionHelp()
        << "Exit status: 0 for result 0 or 10603, 1 for any other result, 2 for a\n"
           "usage error.\n";
    return status;
}

// Both commands answer a usage error and --help alike: with the whole tool's usage.
template <class TCommand>
int Run(int argc, char** argv)
{
    TCommand command;
    try
    {
        command.init(argc, argv);
    }
    catch (const Poco::Exception& e)
    {
        std::cerr << "pelorin-get: " << e.displayText() << "\n";
        return Usage(std::cerr, TCommand::ExitUsage);
    }
    const int status = command.run();
    if (status == TCommand::ExitHelp)
        return Usage(std::cout, 0);
    if (status == TCommand::ExitUsage)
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
        return Run<cli::CProbeCommand>(argc - 1, argv + 1);
    }
    if (std::strcmp(argv[1], "get") == 0)
        return Run<cli::CGetCommand>(argc - 1, argv + 1);
    if (std::strstr(argv[1], "://") != nullptr || argv[1][0] == '-')
        return Run<cli::CGetCommand>(argc, argv);
    std::cerr << "pelorin-get: unknown command \"" << argv[1] << "\"\n";
    return Usage(std::cerr, cli::CProbeCommand::ExitUsage);
}
