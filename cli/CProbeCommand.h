#pragma once

#include "cli/CRequestOptions.h"

#include <Poco/Util/Application.h>
#include <Poco/Util/OptionSet.h>

#include <string>
#include <vector>

namespace cli
{

// "pelorin-get probe URL [options]": what the engine learns about a remote
// file before a download, for a person or (--json) for a program.
// Exit status: 0 for result 0 or 10603, 1 for any other result, 2 for a usage
// error.
class CProbeCommand : public Poco::Util::Application
{
public:
    // run() asks the caller to print the usage to standard output.
    static constexpr int ExitHelp = -1;

    CProbeCommand();

    // Option text for the usage of the whole tool.
    static std::string OptionHelp();

protected:
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

private:
    bool m_json = false;
    bool m_verbose = false;
    bool m_help = false;
    std::string m_caFile;
    int m_timeoutMilliseconds = 10000;
    CRequestOptions m_requestOptions;
};

} // namespace cli
