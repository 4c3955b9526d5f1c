#include "common/Logging.h"

namespace common
{

Poco::Logger& Log()
{
    return Poco::Logger::root();
}

void LogError(const std::string& text) noexcept
{
    try
    {
        Log().error(text);
    }
    catch (...)
    {
    }
}

void LogWarning(const std::string& text) noexcept
{
    try
    {
        Log().warning(text);
    }
    catch (...)
    {
    }
}

void LogDebug(const std::string& text) noexcept
{
    try
    {
        if (Log().debug())
            Log().debug(text);
    }
    catch (...)
    {
    }
}

} // namespace common
