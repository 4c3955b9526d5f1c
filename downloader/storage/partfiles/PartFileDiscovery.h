#pragma once

#include "downloader/storage/partfiles/PartPlan.h"

#include <string>

namespace downloader
{

class CFileManager;

// The part files of an earlier download of outputPath for the task number of
// fileManager, in offset order; empty when there are none. A set that tiles
// the target is taken as it is; otherwise RearrangeParts. May create and
// rename files; file-system errors propagate as exceptions.
PartList FindPartFiles(CFileManager& fileManager, const std::wstring& outputPath);

// The files beside outputPath named output name + ".kxpart" + digits + "_" +
// task number whose header names that task, in listing order. Files whose
// header does not fit are passed over ("Failed to read file").
PartList ListPartFiles(const std::wstring& outputPath, CFileManager& fileManager);

// Whether folder holds a file whose name carries a part file's mark
// (".kxpart"), whatever its output and task; true too when folder cannot be
// listed. One listing for a run of downloads into one folder, in place of
// one per download (CConfig::SetFolderWithoutPartFiles).
bool AnyPartFilesIn(const std::wstring& folder);

// True when parts (any order) lie side by side without gap or overlap, all of
// one target, and cover it from the first part's offset to its total size.
// An empty list is not contiguous.
bool ArePartsContiguous(const PartList& parts);

// Matches found parts against a fresh plan (PlanParts) of their total size: a
// found part is kept where a planned part has its offset and length (and the
// target its total size); missing parts get header-only files. Found parts
// that fit no planned part are deleted, so that they are not found again
// beside the parts that replace them. Then files are renamed so that part i
// bears the name of index i (through a "-" + number name while that name is
// taken). Returns the parts in offset order.
PartList RearrangeParts(CFileManager& fileManager, PartList found, const std::wstring& outputPath);

// path when nothing is there; else, when the file at path holds a part header
// (any task), path + "-" + indexText if that is free; else path + "-" + n for
// the first free n from firstNumber.
std::wstring MakeFreePartPath(const std::wstring& path, const std::wstring& indexText, int64_t firstNumber);

// text with every character that has a meaning in a regular expression
// escaped, so that the result matches path literally.
std::string EscapeForRegularExpression(const std::string& text);

} // namespace downloader
