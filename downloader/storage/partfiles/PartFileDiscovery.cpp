#include "downloader/storage/partfiles/PartFileDiscovery.h"

#include "common/TextConversion.h"
#include "downloader/storage/CFilePart.h"
#include "downloader/storage/PartHeader.h"
#include "downloader/storage/partfiles/PartPlan.h"
#include "downloader/storage/CFileManager.h"

#include <Poco/NumberParser.h>
#include <Poco/RegularExpression.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace downloader
{

namespace
{

namespace fs = std::filesystem;

bool Exists(const std::wstring& path)
{
    std::error_code error;
    return fs::symlink_status(common::ToUtf8(path), error).type() != fs::file_type::not_found && !error;
}

void SortByOffset(PartList& parts)
{
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& left, const auto& right) { return left->LessThan(*right); });
}

void Rename(const std::wstring& from, const std::wstring& to)
{
    fs::rename(common::ToUtf8(from), common::ToUtf8(to));
}

} // namespace

std::string EscapeForRegularExpression(const std::string& text)
{
    std::string escaped;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        // Any ASCII punctuation may be escaped in PCRE; letters, digits and
        // the bytes of multi-byte characters must not be.
        if (byte < 0x80 && !std::isalnum(byte))
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

PartList ListPartFiles(const std::wstring& outputPath, CFileManager& fileManager)
{
    const fs::path output(common::ToUtf8(outputPath));
    const fs::path directory = output.parent_path();
    const std::string filePart = output.filename().string() + ".kxpart";
    const Poco::RegularExpression pattern("^(" + EscapeForRegularExpression(filePart) + "([0-9]*_" +
                                          std::to_string(fileManager.taskNumber) + "))$");
    PartList parts;
    std::error_code error;
    for (fs::directory_iterator entry(directory.empty() ? fs::path(".") : directory, error), end;
         !error && entry != end; entry.increment(error))
    {
        const std::string name = entry->path().filename().string();
        if (!pattern.match(name))
            continue;
        auto part = std::make_shared<CFilePart>(fileManager.taskNumber, common::ToWide((directory / name).string()),
                                                true);
        if (part->IsHeaderValid())
            parts.push_back(std::move(part));
    }
    return parts;
}

bool AnyPartFilesIn(const std::wstring& folder)
{
    std::error_code error;
    for (fs::directory_iterator entry(common::ToUtf8(folder), error), end; !error && entry != end;
         entry.increment(error))
        if (entry->path().filename().string().find(".kxpart") != std::string::npos)
            return true;
    return static_cast<bool>(error);
}

bool ArePartsContiguous(const PartList& parts)
{
    if (parts.empty())
        return false;
    PartList sorted = parts;
    SortByOffset(sorted);
    const auto& first = *sorted.front();
    const auto& last = *sorted.back();
    if (first.GetTotalSize() != last.GetOffset() + last.GetLength() - first.GetOffset())
        return false;
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i)
    {
        if (sorted[i + 1]->GetOffset() - sorted[i]->GetOffset() != sorted[i]->GetLength() ||
            sorted[i + 1]->GetTotalSize() != first.GetTotalSize())
            return false;
    }
    return true;
}

std::wstring MakeFreePartPath(const std::wstring& path, const std::wstring& indexText, int64_t firstNumber)
{
    if (!Exists(path))
        return path;
    if (!ParsePartHeader(path, -1).empty())
    {
        std::wstring candidate = path + L"-" + indexText;
        if (!Exists(candidate))
            return candidate;
    }
    for (int64_t n = firstNumber;; ++n)
    {
        std::wstring candidate = path + L"-" + std::to_wstring(n);
        if (!Exists(candidate))
            return candidate;
    }
}

PartList RearrangeParts(CFileManager& fileManager, PartList found, const std::wstring& outputPath)
{
    if (found.empty())
        return found;
    SortByOffset(found);
    const int64_t taskNumber = fileManager.taskNumber;
    const int64_t totalSize = found.front()->GetTotalSize();
    const PartList plan = PlanParts(fileManager, totalSize, taskNumber).parts;
    if (plan.empty())
        return {};

    PartList collection;
    for (const auto& planned : plan)
    {
        const auto match = std::find_if(found.begin(), found.end(), [&](const auto& part) {
            return part && part->GetOffset() == planned->GetOffset() && part->GetLength() == planned->GetLength() &&
                   part->GetTotalSize() == totalSize;
        });
        if (match != found.end())
        {
            collection.push_back(*match);
            match->reset();
        }
        else
        {
            collection.push_back(planned);
        }
    }
    for (const auto& unused : found)
    {
        std::error_code error;
        if (unused)
            fs::remove(common::ToUtf8(unused->GetPath()), error);
    }
    SortByOffset(collection);

    const std::wstring count = std::to_wstring(collection.size());
    for (std::size_t i = 0; i < collection.size(); ++i)
    {
        auto& part = *collection[i];
        const std::wstring wanted = PartFileName(outputPath, static_cast<int64_t>(i), taskNumber);
        const std::wstring indexText = std::to_wstring(i);
        if (part.GetPath().empty())
        {
            part.SetPath(MakeFreePartPath(wanted, indexText, static_cast<int64_t>(collection.size())));
            if (WritePartHeader(part) != 0)
                throw fs::filesystem_error("cannot write part header", common::ToUtf8(part.GetPath()),
                                           std::make_error_code(std::errc::io_error));
        }
        else if (part.GetPath() != wanted)
        {
            const std::wstring path =
                MakeFreePartPath(wanted, indexText, static_cast<int64_t>(collection.size()));
            Rename(part.GetPath(), path);
            part.SetPath(path);
        }
    }

    const Poco::RegularExpression waiting("\\.kxpart[0-9]*_" + EscapeForRegularExpression(std::to_string(taskNumber)) +
                                          "-([0-9]+)$");
    for (const auto& part : collection)
    {
        std::vector<std::string> groups;
        if (waiting.split(common::ToUtf8(part->GetPath()), groups) < 2)
            continue;
        Poco::UInt64 first = 0;
        if (!Poco::NumberParser::tryParseUnsigned64(groups[1], first))
            continue;
        for (uint64_t k = first;; ++k)
        {
            const std::wstring name =
                outputPath + L".kxpart" + std::to_wstring(k) + L"_" + std::to_wstring(taskNumber);
            if (!Exists(name))
            {
                Rename(part->GetPath(), name);
                part->SetPath(name);
                break;
            }
        }
    }
    return collection;
}

PartList FindPartFiles(CFileManager& fileManager, const std::wstring& outputPath)
{
    PartList parts = ListPartFiles(outputPath, fileManager);
    if (ArePartsContiguous(parts))
    {
        SortByOffset(parts);
        return parts;
    }
    return RearrangeParts(fileManager, std::move(parts), outputPath);
}

} // namespace downloader
