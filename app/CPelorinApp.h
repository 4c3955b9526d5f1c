#pragma once

namespace pelorin
{

// The program: shows the dialog modally and ends when it returns.
class CPelorinApp
{
public:
    // Takes no options of its own; argc and argv go to Qt. Returns the exit code.
    int Run(int argc, char** argv);
};

} // namespace pelorin
