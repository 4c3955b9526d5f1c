#pragma once

#include <optional>
#include <string>
#include <vector>

namespace downloader
{

// Logins per host from a netrc file: "machine NAME", "default", "login",
// "password", "account" (read, unused) and "macdef NAME" (its body, up to an
// empty line, skipped). Tokens are separated by blanks and line ends; a token
// may be double-quoted with backslash escapes; "#" begins a comment to the
// end of the line. Passwords are never logged. A value: read from any thread
// once the settings are shared.
class CNetrc
{
public:
    struct Login
    {
        std::string user;
        std::string password;
    };

    // false, with "line N: what is wrong" (never a password), when text is not
    // a netrc file: a keyword without its value, a login or password outside
    // an entry, an unknown keyword, an unclosed quote.
    static bool Parse(const std::string& text, CNetrc& netrc, std::string& error);
    // Parse of the file at path; the error names the file.
    static bool Load(const std::string& path, CNetrc& netrc, std::string& error);

    bool Empty() const { return m_entries.empty(); }
    // The first entry for host (case-insensitive) with a login, else the
    // default entry's; with user given, only an entry with that login counts.
    std::optional<Login> Find(const std::string& host, const std::string& user = {}) const;

private:
    struct Entry
    {
        std::string machine; // empty: the default entry
        Login login;
    };

    std::vector<Entry> m_entries;
};

} // namespace downloader
