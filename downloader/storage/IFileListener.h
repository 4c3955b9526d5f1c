#pragma once

#include <Poco/Any.h>

#include <cstdint>
#include <string>

namespace downloader
{

// Told by a CFile about each of its writes, on the thread that writes, in the
// order the writes were issued.
class IFileListener
{
public:
    virtual ~IFileListener() = default;

    // The whole block was written. holder is what was given to Write.
    virtual void OnWriteComplete(const Poco::Any& holder) = 0;
    // The write failed or was short; error is an errno value (ECANCELED for
    // a write cancelled by Close), reason a text for a person.
    virtual void OnWriteFailed(const Poco::Any& holder, int error, const std::string& reason) = 0;
};

} // namespace downloader
