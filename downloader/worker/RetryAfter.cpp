#include "downloader/worker/RetryAfter.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeParser.h>
#include <Poco/String.h>

#include <algorithm>
#include <cctype>

namespace downloader
{

std::chrono::milliseconds RetryAfterPause(const std::string& value, const Poco::Timestamp& now)
{
    const std::string text = Poco::trim(value);
    if (text.empty())
        return std::chrono::milliseconds(0);
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    {
        // Digits beyond the cap need no parsing (and may not fit any integer).
        if (text.size() > 6)
            return kMaxRetryAfter;
        return std::min(std::chrono::milliseconds(std::stoll(text) * 1000), kMaxRetryAfter);
    }
    Poco::DateTime date;
    int zone = 0;
    // The parser tells the three forms apart by their shape; a lenient
    // parse with a fixed format would read one form as another.
    if (!Poco::DateTimeParser::tryParse(text, date, zone))
        return std::chrono::milliseconds(0);
    date.makeUTC(zone);
    const Poco::Timestamp::TimeDiff ahead = date.timestamp() - now; // microseconds
    if (ahead <= 0)
        return std::chrono::milliseconds(0);
    return std::min(std::chrono::milliseconds(ahead / 1000), kMaxRetryAfter);
}

} // namespace downloader
