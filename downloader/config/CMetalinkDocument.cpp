#include "downloader/config/CMetalinkDocument.h"

#include "downloader/config/ServerGivenName.h"

#include <Poco/Exception.h>
#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/LexicalHandler.h>
#include <Poco/SAX/SAXException.h>
#include <Poco/SAX/SAXParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace downloader
{

namespace
{

const std::string kNamespace = "urn:ietf:params:xml:ns:metalink";

// Ends the parse from a handler with a reason of our own, not the parser's.
class DocumentRefused : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

std::string Trimmed(const std::string& text)
{
    static const char kBlanks[] = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Digits only, no sign; false when empty or out of range.
bool ReadCount(const std::string& text, int64_t& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    return problem == std::errc() && end == text.data() + text.size();
}

bool IsHex(const std::string& text, std::size_t digits)
{
    return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool IsUsableSource(const std::string& url)
{
    try
    {
        const Poco::URI uri(url);
        const std::string scheme = uri.getScheme();
        return (scheme == "http" || scheme == "https" || scheme == "ftp") && !uri.getHost().empty();
    }
    catch (const Poco::SyntaxException&)
    {
        return false;
    }
}

// The parser's events turned into files. Elements of other namespaces and
// unknown ones are skipped with all they hold; the text of an element that
// is read is everything directly inside it.
class MetalinkHandler : public Poco::XML::DefaultHandler, public Poco::XML::LexicalHandler
{
public:
    std::vector<CMetalinkDocument::File> files;
    // Why the document is not read, once its root says so; then every event is ignored.
    std::string refusal;

    void startElement(const Poco::XML::XMLString& uri, const Poco::XML::XMLString& localName,
                      const Poco::XML::XMLString&, const Poco::XML::Attributes& attributes) override
    {
        ++m_depth;
        if (m_depth == 1)
        {
            // Recorded, not thrown: an exception out of this event leaves the
            // element expat is pushing unowned, and it leaks.
            if (uri != kNamespace || localName != "metalink")
                refusal = "not a Metalink 4 document: the root element is " +
                          (uri.empty() ? localName : "{" + uri + "}" + localName);
            return;
        }
        if (!refusal.empty())
            return;
        // Inside an element being read, or one of another namespace.
        if (m_reading != Element::None || uri != kNamespace)
            return;
        m_text.clear();
        if (m_depth == 2 && localName == "file")
            StartFile(attributes);
        else if (m_depth == 3 && m_inFile)
            StartFileChild(localName, attributes);
        else if (m_depth == 4 && m_inPieces && localName == "hash")
            m_reading = Element::PieceHash;
        if (m_reading != Element::None)
            m_readingDepth = m_depth;
    }

    void endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                    const Poco::XML::XMLString&) override
    {
        if (!refusal.empty())
        {
            --m_depth;
            return;
        }
        if (m_reading != Element::None && m_depth == m_readingDepth)
        {
            EndText(Trimmed(m_text));
            m_reading = Element::None;
        }
        if (m_depth == 3 && m_inPieces)
        {
            if (m_piecesUsable)
                files.back().pieces.push_back(std::move(m_pieces));
            m_inPieces = false;
        }
        if (m_depth == 2 && m_inFile)
        {
            EndFile();
            m_inFile = false;
        }
        --m_depth;
    }

    void characters(const Poco::XML::XMLChar text[], int start, int length) override
    {
        if (m_reading != Element::None && m_depth == m_readingDepth)
            m_text.append(text + start, static_cast<std::size_t>(length));
    }

    void startDTD(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                  const Poco::XML::XMLString&) override
    {
        throw DocumentRefused("a document type declaration (DOCTYPE) is not accepted");
    }
    void endDTD() override {}
    void startEntity(const Poco::XML::XMLString&) override {}
    void endEntity(const Poco::XML::XMLString&) override {}
    void startCDATA() override {}
    void endCDATA() override {}
    void comment(const Poco::XML::XMLChar[], int, int) override {}

private:
    enum class Element
    {
        None,
        Size,
        Hash,
        Url,
        PieceHash
    };

    void StartFile(const Poco::XML::Attributes& attributes)
    {
        m_inFile = true;
        files.emplace_back();
        m_givenName = attributes.getValue("", "name");
        m_hasName = attributes.getIndex("", "name") >= 0;
        m_sources.clear();
        m_fileError.clear();
    }

    void StartFileChild(const std::string& name, const Poco::XML::Attributes& attributes)
    {
        if (name == "size")
            m_reading = Element::Size;
        else if (name == "hash")
        {
            m_reading = Element::Hash;
            m_hashType = Poco::toLower(attributes.getValue("", "type"));
        }
        else if (name == "url")
        {
            m_reading = Element::Url;
            // RFC 5854 allows 1 to 999999; anything else counts as none.
            int64_t priority = 0;
            if (ReadCount(Trimmed(attributes.getValue("", "priority")), priority) && priority >= 1 &&
                priority <= 999999)
                m_priority = priority;
            else
                m_priority = std::numeric_limits<int64_t>::max();
        }
        else if (name == "pieces")
        {
            m_inPieces = true;
            m_pieces = CMetalinkDocument::Pieces{};
            m_pieces.type = Poco::toLower(attributes.getValue("", "type"));
            m_piecesUsable =
                ReadCount(Trimmed(attributes.getValue("", "length")), m_pieces.length) && m_pieces.length > 0;
        }
    }

    void FailFile(const std::string& reason)
    {
        if (m_fileError.empty())
            m_fileError = reason;
    }

    void EndText(const std::string& text)
    {
        CMetalinkDocument::File& file = files.back();
        switch (m_reading)
        {
        case Element::Size:
            if (!ReadCount(text, file.size))
            {
                file.size = -1;
                FailFile("the size \"" + text + "\" is not a number of bytes");
            }
            break;
        case Element::Hash:
            if (m_hashType == "sha-256" || m_hashType == "sha-512")
            {
                const std::size_t digits = m_hashType == "sha-256" ? 64 : 128;
                std::string& kept = m_hashType == "sha-256" ? file.sha256 : file.sha512;
                const std::string hex = Poco::toLower(text);
                if (!IsHex(hex, digits))
                    FailFile("the " + m_hashType + " hash is not " + std::to_string(digits) +
                             " hexadecimal digits");
                else if (!kept.empty() && kept != hex)
                    FailFile("two different " + m_hashType + " hashes");
                else
                    kept = hex;
            }
            break;
        case Element::Url:
            if (IsUsableSource(text))
                m_sources.emplace_back(m_priority, text);
            break;
        case Element::PieceHash:
            m_pieces.hashes.push_back(Poco::toLower(text));
            break;
        case Element::None:
            break;
        }
    }

    void EndFile()
    {
        CMetalinkDocument::File& file = files.back();
        std::stable_sort(m_sources.begin(), m_sources.end(),
                         [](const auto& left, const auto& right) { return left.first < right.first; });
        for (auto& source : m_sources)
            file.sources.push_back(std::move(source.second));
        file.name = SanitizeServerGivenName(m_givenName);
        if (!m_hasName || m_givenName.empty())
            file.error = "a file without a name";
        else if (file.name.empty())
            file.error = "the file name \"" + m_givenName + "\" leaves nothing once made safe";
        else if (!m_names.insert(file.name).second)
            file.error = "another file of the document is named \"" + file.name + "\"";
        else if (!m_fileError.empty())
            file.error = m_fileError;
        else if (file.sources.empty())
            file.error = "no http, https or ftp source";
        if (!file.error.empty() && !file.name.empty())
            file.error = file.name + ": " + file.error;
    }

    int m_depth = 0;
    Element m_reading = Element::None;
    int m_readingDepth = 0;
    std::string m_text;

    bool m_inFile = false;
    bool m_hasName = false;
    std::string m_givenName;
    std::string m_hashType;
    int64_t m_priority = 0;
    std::vector<std::pair<int64_t, std::string>> m_sources; // priority, URL
    std::string m_fileError;
    std::set<std::string> m_names;

    bool m_inPieces = false;
    bool m_piecesUsable = false;
    CMetalinkDocument::Pieces m_pieces;
};

} // namespace

bool CMetalinkDocument::Parse(const std::string& text, CMetalinkDocument& document, std::string& error)
{
    MetalinkHandler handler;
    Poco::XML::SAXParser parser;
    parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, true);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
    parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
    parser.setContentHandler(&handler);
    parser.setProperty(Poco::XML::XMLReader::PROPERTY_LEXICAL_HANDLER,
                       static_cast<Poco::XML::LexicalHandler*>(&handler));
    try
    {
        parser.parseMemoryNP(text.data(), text.size());
    }
    catch (const DocumentRefused& refused)
    {
        error = refused.what();
        return false;
    }
    catch (const Poco::XML::SAXParseException& exception)
    {
        error = handler.refusal.empty() ? "not well-formed XML: " + exception.message() // with line and column
                                        : handler.refusal;
        return false;
    }
    catch (const Poco::Exception& exception)
    {
        error = handler.refusal.empty() ? "not well-formed XML: " + exception.displayText() : handler.refusal;
        return false;
    }
    if (!handler.refusal.empty())
    {
        error = handler.refusal;
        return false;
    }
    if (handler.files.empty())
    {
        error = "the Metalink document lists no file";
        return false;
    }
    document.m_files = std::move(handler.files);
    return true;
}

bool CMetalinkDocument::Load(const std::string& path, CMetalinkDocument& document, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "cannot read the Metalink file " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (Parse(text.str(), document, error))
        return true;
    error = "Metalink file " + path + ", " + error;
    return false;
}

} // namespace downloader
