#pragma once

#include <cstdint>
#include <string>

namespace common
{

// One outcome: a code (0 success, negative failure, positive non-failure outcome),
// a message for a person, and the path of operations it travelled through,
// outermost first, joined by "|".
class CResultItem
{
public:
    CResultItem() = default;
    CResultItem(int32_t code, const wchar_t* message, const wchar_t* context);
    CResultItem(int32_t code, std::wstring message, std::wstring context = {});
    CResultItem(const CResultItem&) = default;
    CResultItem& operator=(const CResultItem&) = default;
    virtual ~CResultItem() = default;

    virtual const std::wstring& GetMessage() const { return m_message; }
    virtual int32_t GetCode() const { return m_code; }
    // Puts prefix in front of the context; a null or empty prefix changes nothing.
    virtual void AddContext(const wchar_t* prefix);
    virtual const std::wstring& GetContext() const { return m_context; }

private:
    int32_t m_code = 0;
    std::wstring m_message;
    std::wstring m_context;
};

} // namespace common
