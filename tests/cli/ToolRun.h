#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clitest
{

// One run of the built pelorin-get.
struct ToolRun
{
    int status = -1;
    std::string out;
    std::string err;
};

struct ToolOptions
{
    std::string directory;            // the working folder; empty: the test's
    std::optional<std::string> input; // standard input; none: the test's
    bool captureErr = true;           // false: standard error goes to the test's output
    // Set for the tool on top of the test's environment; the tool takes an
    // empty value as unset.
    std::map<std::string, std::string> environment;
};

// Runs the tool to its end with standard output (and error) captured, both
// read on threads of their own so that neither pipe fills up.
ToolRun RunTool(const std::vector<std::string>& args, const ToolOptions& options = {});

} // namespace clitest
