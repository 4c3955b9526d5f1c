#include "common/CResult.h"

namespace common
{

namespace
{

void AppendPrefixedCopies(CResult::Items& target, const CResult::Items& source, const std::wstring& prefix)
{
    for (const CResult::ItemPtr& item : source)
    {
        auto copy = std::make_shared<CResultItem>(*item);
        copy->AddContext(prefix.c_str());
        target.push_back(std::move(copy));
    }
}

} // namespace

CResult::CResult(const wchar_t* name) : m_name(name ? name : L"")
{
}

CResult::CResult(const CResult& other)
{
    Assign(other);
}

CResult& CResult::Assign(const CResult& other)
{
    const Items source = other.m_items; // other may be this result
    m_items.clear();
    AppendPrefixedCopies(m_items, source, m_name);
    return *this;
}

CResult& CResult::Append(const CResult& other)
{
    const Items source = other.m_items;
    AppendPrefixedCopies(m_items, source, m_name);
    return *this;
}

CResult CResult::Combine(const CResult& other) const
{
    CResult combined(*this);
    AppendPrefixedCopies(combined.m_items, other.m_items, m_name);
    return combined;
}

void CResult::SetName(const wchar_t* name)
{
    m_name = name ? name : L"";
}

void CResult::AddItem(const ItemPtr& item)
{
    if (!item)
        return;
    item->AddContext(m_name.c_str());
    m_items.push_back(item);
}

void CResult::Add(int32_t code, const wchar_t* message)
{
    m_items.push_back(std::make_shared<CResultItem>(code, message, m_name.c_str()));
}

CResult::ItemPtr CResult::GetResultItem() const
{
    ItemPtr choice = std::make_shared<CResultItem>();
    for (const ItemPtr& item : m_items)
    {
        if (choice->GetCode() < 0)
            break;
        if (item->GetCode() != 0)
            choice = item;
    }
    return choice;
}

int32_t CResult::GetCode() const
{
    return GetResultItem()->GetCode();
}

const std::wstring& CResult::ToString()
{
    std::wstring text;
    if (m_items.empty())
    {
        text = m_name + L"&0&\r\n";
    }
    else
    {
        for (const ItemPtr& item : m_items)
            text += item->GetContext() + L"&" + std::to_wstring(item->GetCode()) + L"&" + item->GetMessage() +
                    L"\r\n";
    }
    m_text = std::move(text);
    return m_text;
}

} // namespace common
