#include "downloader/config/CNetrc.h"

#include <Poco/String.h>

#include <fstream>
#include <sstream>

namespace downloader
{

namespace
{

// Splits a netrc text into tokens, skipping comments and macro bodies.
class CTokenizer
{
public:
    explicit CTokenizer(const std::string& text) : m_text(text) {}

    // false at the end; error set (and false) for an unclosed quote.
    bool Next(std::string& token, std::string& error)
    {
        token.clear();
        SkipBlanksAndComments();
        if (m_position >= m_text.size())
            return false;
        m_tokenLine = m_line;
        if (m_text[m_position] != '"')
        {
            while (m_position < m_text.size() && !IsBlank(m_text[m_position]))
                token += m_text[m_position++];
            return true;
        }
        for (++m_position; m_position < m_text.size(); ++m_position)
        {
            char c = m_text[m_position];
            if (c == '"')
            {
                ++m_position;
                return true;
            }
            if (c == '\n')
                break;
            if (c == '\\' && m_position + 1 < m_text.size())
            {
                c = m_text[++m_position];
                c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
            }
            token += c;
        }
        error = Where() + "a quoted token is not closed on its line";
        return false;
    }

    // After "macdef NAME": the body runs to the first empty line.
    void SkipMacroBody()
    {
        std::size_t end = m_text.find('\n', m_position);
        while (end != std::string::npos)
        {
            ++m_line;
            const std::size_t next = m_text.find('\n', end + 1);
            const std::string line =
                m_text.substr(end + 1, next == std::string::npos ? next : next - end - 1);
            end = next;
            if (Poco::trim(line).empty())
                break;
        }
        m_position = end == std::string::npos ? m_text.size() : end;
    }

    std::string Where() const { return "line " + std::to_string(m_tokenLine) + ": "; }

private:
    static bool IsBlank(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    }

    void SkipBlanksAndComments()
    {
        while (m_position < m_text.size())
        {
            const char c = m_text[m_position];
            if (c == '\n')
                ++m_line;
            if (IsBlank(c))
                ++m_position;
            else if (c == '#')
                while (m_position < m_text.size() && m_text[m_position] != '\n')
                    ++m_position;
            else
                break;
        }
    }

    const std::string& m_text;
    std::size_t m_position = 0;
    int m_line = 1;
    int m_tokenLine = 1;
};

} // namespace

bool CNetrc::Parse(const std::string& text, CNetrc& netrc, std::string& error)
{
    CNetrc parsed;
    CTokenizer tokens(text);
    std::string keyword;
    Entry* entry = nullptr;
    while (tokens.Next(keyword, error))
    {
        if (keyword == "default")
        {
            parsed.m_entries.push_back({});
            entry = &parsed.m_entries.back();
            continue;
        }
        if (keyword != "machine" && keyword != "login" && keyword != "password" && keyword != "account" &&
            keyword != "macdef")
        {
            error = tokens.Where() + "unknown keyword \"" + keyword + "\"";
            return false;
        }
        std::string value;
        if (!tokens.Next(value, error))
        {
            if (error.empty())
                error = tokens.Where() + "\"" + keyword + "\" without its value at the end of the file";
            return false;
        }
        if (keyword == "machine")
        {
            parsed.m_entries.push_back({Poco::toLower(value), {}});
            entry = &parsed.m_entries.back();
        }
        else if (keyword == "macdef")
            tokens.SkipMacroBody();
        else if (!entry)
        {
            error = tokens.Where() + "\"" + keyword + "\" before any \"machine\" or \"default\"";
            return false;
        }
        else if (keyword == "login")
            entry->login.user = value;
        else if (keyword == "password")
            entry->login.password = value;
    }
    if (!error.empty())
        return false;
    netrc = std::move(parsed);
    return true;
}

bool CNetrc::Load(const std::string& path, CNetrc& netrc, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "cannot read the netrc file " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (Parse(text.str(), netrc, error))
        return true;
    error = "netrc file " + path + ", " + error;
    return false;
}

std::optional<CNetrc::Login> CNetrc::Find(const std::string& host, const std::string& user) const
{
    const std::string name = Poco::toLower(host);
    for (const bool wantDefault : {false, true})
        for (const Entry& entry : m_entries)
        {
            if (entry.login.user.empty() || (!user.empty() && entry.login.user != user))
                continue;
            if (wantDefault ? entry.machine.empty() : entry.machine == name)
                return entry.login;
        }
    return std::nullopt;
}

} // namespace downloader
