#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport
{

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Creates or replaces the file at path with bytes.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
// The names of the entries in folder, sorted.
std::vector<std::string> FileNames(const std::filesystem::path& folder);

} // namespace testsupport
