#pragma once

#include "common/CResultItem.h"

#include <memory>
#include <string>
#include <vector>

namespace common
{

// A named, ordered list of outcomes. The decisive item is the first negative
// code, else the last non-zero one. Not locked: one thread at a time; hand it
// over by copy.
class CResult
{
public:
    using ItemPtr = std::shared_ptr<CResultItem>;
    using Items = std::vector<ItemPtr>;

    explicit CResult(const wchar_t* name = L"");
    explicit CResult(const std::wstring& name) : CResult(name.c_str()) {}
    // The copy has an empty name and fresh copies of the items, contexts unchanged.
    CResult(const CResult& other);
    CResult& operator=(const CResult& other) { return Assign(other); }
    virtual ~CResult() = default;

    // Replaces own items by copies of other's, each prefixed with this result's name.
    virtual CResult& Assign(const CResult& other);
    // Like Assign but keeps the own items in front.
    virtual CResult& Append(const CResult& other);
    // A nameless copy of this result followed by other's items prefixed with this name.
    virtual CResult Combine(const CResult& other) const;
    virtual void SetName(const wchar_t* name);
    // Shares the item (not a copy) after prefixing its context with this name.
    virtual void AddItem(const ItemPtr& item);
    virtual void Add(int32_t code, const wchar_t* message = nullptr);
    void Add(int32_t code, const std::wstring& message) { Add(code, message.c_str()); }
    virtual ItemPtr GetResultItem() const;
    virtual int32_t GetCode() const;
    // The message of the decisive item.
    std::wstring GetMessage() const { return GetResultItem()->GetMessage(); }
    virtual Items GetItems() const { return m_items; }
    virtual const std::wstring& GetName() const { return m_name; }
    // One line per item: context "&" code "&" message CRLF. Valid until the next call.
    virtual const std::wstring& ToString();

private:
    Items m_items;
    std::wstring m_name;
    std::wstring m_text;
};

} // namespace common
