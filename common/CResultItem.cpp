#include "common/CResultItem.h"

namespace common
{

CResultItem::CResultItem(int32_t code, const wchar_t* message, const wchar_t* context)
    : m_code(code), m_message(message ? message : L""), m_context(context ? context : L"")
{
}

CResultItem::CResultItem(int32_t code, std::wstring message, std::wstring context)
    : m_code(code), m_message(std::move(message)), m_context(std::move(context))
{
}

void CResultItem::AddContext(const wchar_t* prefix)
{
    if (prefix == nullptr || *prefix == L'\0')
        return;
    if (m_context.empty())
        m_context = prefix;
    else
        m_context = std::wstring(prefix) + L"|" + m_context;
}

} // namespace common
