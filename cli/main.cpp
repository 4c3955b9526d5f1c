// pelorin-get: the download engine's command-line front end.
// The first argument names the command ("get", "probe"); a URL or an option
// in its place means "get".

#include "cli/CGetCommand.h"
#include "cli/CProbeCommand.h"
#include "cli/ExitStatus.h"

#include <Poco/Exception.h>

#include <cstring>
#include <iostream>
#include <vector>

namespace
{

int Help()
{
    std::cout << "Usage: pelorin-get [get] URL... [options]\n"
                 "  Downloads each URL (http, https, ftp) into a folder over several\n"
                 "  connections. Run the same download again after an interruption to resume\n"
                 "  it, alone or in a list.\n"
                 "Options:\n"
              << cli::CGetCommand::OptionHelp()
              << "Exit status (with several URLs the highest of their statuses):\n"
              << cli::ExitStatusHelp()
              << "\n"
                 "Usage: pelorin-get probe URL [options]\n"
                 "  Probes URL (http, https, ftp) and prints the result code and its meaning, the\n"
                 "  size, whether the download can resume, the file name, the final URL\n"
                 "  and the error message.\n"
                 "Options:\n"
              << cli::CProbeCommand::OptionHelp()
              << "Exit status: 0 for result 0, and for 10603: the file is there but the\n"
                 "server gives no size or takes no byte ranges, so the download runs over one\n"
                 "connection and cannot resume; 1 for any other result; 2 for a usage error.\n";
    return 0;
}

// A usage error gets the line that says what is wrong (written already, or
// what) and a pointer to the help; never the whole help.
int UsageError(const std::string& what = "")
{
    if (!what.empty())
        std::cerr << "pelorin-get: " << what << "\n";
    std::cerr << "Try 'pelorin-get --help'.\n";
    return cli::kExitUsage;
}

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
        return UsageError(e.displayText());
    }
    const int status = command.run();
    if (status == TCommand::ExitHelp)
        return Help();
    if (status == cli::kExitUsage)
        return UsageError();
    if (status == cli::CGetCommand::ExitItemUnusable)
        return cli::kExitUsage;
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return UsageError("no URL given");
    if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)
        return Help();
    if (std::strcmp(argv[1], "probe") == 0)
    {
        // The command sees its own arguments, with "probe" in the program's place.
        return Run<cli::CProbeCommand>(argc - 1, argv + 1);
    }
    if (std::strcmp(argv[1], "get") == 0)
        return Run<cli::CGetCommand>(argc - 1, argv + 1);
    if (std::strstr(argv[1], "://") != nullptr || argv[1][0] == '-')
        return Run<cli::CGetCommand>(argc, argv);
    return UsageError("unknown command \"" + std::string(argv[1]) + "\"");
}
