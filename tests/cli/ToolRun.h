#pragma once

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
};

// Runs the tool to its end with standard output (and error) captured, both
// read on threads of their own so that neither pipe fills up.
ToolRun RunTool(const std::vector<std::string>& args, const ToolOptions& options = {});

} // namespace clitest
