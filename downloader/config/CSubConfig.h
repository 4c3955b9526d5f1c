#pragma once

#include <Poco/SharedPtr.h>

#include <cstdint>
#include <memory>
#include <string>

namespace downloader
{

// Request settings of one kind of request (the workers' or the probe's).
class CSubConfig
{
public:
    // Anything a caller wants to keep with the group; never read by the engine.
    class CReservedObject
    {
    public:
        virtual ~CReservedObject() = default;
    };

    virtual ~CSubConfig() = default;

    virtual int32_t GetReservedNumber() const { return m_reservedNumber; }
    virtual void SetReservedNumber(const int32_t& value) { m_reservedNumber = value; }
    // "HEAD", "GET" or "POST" override the request's method; anything else keeps it.
    virtual void SetRequestMethod(const std::wstring& value) { m_requestMethod = value; }
    virtual std::wstring GetRequestMethod() const { return m_requestMethod; }
    // URL-encoded form body of a "POST" request.
    virtual void SetRequestBody(const std::wstring& value) { m_requestBody = value; }
    virtual std::wstring GetRequestBody() const { return m_requestBody; }
    virtual void SetReservedObject(const std::shared_ptr<CReservedObject>& value) { m_reservedObject = value; }
    virtual std::shared_ptr<CReservedObject> GetReservedObject() const { return m_reservedObject; }

private:
    int32_t m_reservedNumber = 0;
    std::wstring m_requestMethod;
    std::wstring m_requestBody;
    std::shared_ptr<CReservedObject> m_reservedObject;
};

using SubConfigPtr = Poco::SharedPtr<CSubConfig>;

} // namespace downloader
