#include "cli/CGetCommand.h"

#include "cli/CDownloadJob.h"
#include "cli/CInterruptWatcher.h"
#include "cli/CLastErrorChannel.h"
#include "cli/CProgressLine.h"
#include "cli/CSpeedMeter.h"
#include "cli/CTaskNumbers.h"
#include "cli/ExitStatus.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/config/CMetalinkDocument.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/serverfile/ServerFileProbe.h"
#include "downloader/storage/StoragePreparation.h"
#include "downloader/storage/partfiles/PartFileDiscovery.h"
#include "downloader/worker/CSpeedBudget.h"
#include "platform/CProgramVersion.h"

#include <Poco/AutoPtr.h>
#include <Poco/Base64Encoder.h>
#include <Poco/DigestEngine.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Dynamic/Var.h>
#include <Poco/Environment.h>
#include <Poco/FormattingChannel.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/PatternFormatter.h>
#include <Poco/String.h>
#include <Poco/TemporaryFile.h>
#include <Poco/URI.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionException.h>

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace cli
{

namespace
{

int ParsePositive(const std::string& option, const std::string& value, bool allowZero)
{
    int number = 0;
    if (!Poco::NumberParser::tryParse(value, number) || number < (allowZero ? 0 : 1))
        throw Poco::Util::InvalidArgumentException("--" + option + " needs a " +
                                                       (allowZero ? "non-negative" : "positive") + " number",
                                                   value);
    return number;
}

// A byte count: digits, then optionally K, M or G (binary: 1024, ...).
int64_t ParseSize(const std::string& option, const std::string& value)
{
    std::string digits = Poco::trim(value);
    int shift = 0;
    if (!digits.empty())
        switch (std::toupper(static_cast<unsigned char>(digits.back())))
        {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        default: break;
        }
    if (shift > 0)
        digits.pop_back();
    Poco::Int64 number = 0;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        !Poco::NumberParser::tryParse64(digits, number) || number < 1 || number > (INT64_C(1) << (62 - shift)))
        throw Poco::Util::InvalidArgumentException("--" + option + " needs a positive size (bytes, or with K, M or G)",
                                                   value);
    return number << shift;
}

// A speed in KiB/s: a positive number, optionally followed by k (KiB/s), M
// (1024 KiB/s) or G (1024 * 1024 KiB/s).
double ParseSpeed(const std::string& option, const std::string& value)
{
    static const std::map<char, double> factors = {{'k', 1},    {'K', 1},           {'m', 1024},
                                                   {'M', 1024}, {'g', 1024 * 1024}, {'G', 1024 * 1024}};
    std::string number = value;
    double factor = 1;
    if (!number.empty())
    {
        const auto found = factors.find(number.back());
        if (found != factors.end())
        {
            factor = found->second;
            number.pop_back();
        }
    }
    double speed = 0;
    if (number.empty() || number.find_first_not_of("0123456789.") != std::string::npos ||
        !Poco::NumberParser::tryParseFloat(number, speed) || !(speed > 0) || !std::isfinite(speed * factor))
        throw Poco::Util::InvalidArgumentException(
            "--" + option + " needs a positive speed in KiB/s, optionally with k, M or G", value);
    return speed * factor;
}

// Empty when the engine can fetch url; else why not, without the URL.
std::string UnsupportedScheme(const std::string& url)
{
    std::string scheme;
    try
    {
        scheme = Poco::URI(url).getScheme();
    }
    catch (const Poco::Exception& e)
    {
        return "not a URL (" + e.message() + ")";
    }
    if (scheme == "http" || scheme == "https" || scheme == "ftp")
        return "";
    if (scheme.empty())
        return "no scheme: use http://, https:// or ftp://";
    return "unsupported scheme \"" + scheme + "\": use http, https or ftp";
}

// One download of the run, before its job exists.
struct Planned
{
    std::vector<std::string> sources; // the primary first
    std::string name;                 // the output's name from a Metalink document; empty: none
    int64_t size = -1;                // from a Metalink document; -1: none
    std::string digest;               // a Repr-Digest value to check; empty: none
    std::string error;                // why a Metalink file entry cannot be downloaded
    std::vector<downloader::CMetalinkDocument::Pieces> pieces; // from a Metalink document
};

// One download a line, its sources separated by TABs; blank lines and lines
// starting with "#" are skipped.
std::vector<Planned> ReadUrls(std::istream& in)
{
    std::vector<Planned> downloads;
    std::string line;
    while (std::getline(in, line))
    {
        Poco::trimInPlace(line);
        if (line.empty() || line.front() == '#')
            continue;
        Planned planned;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            if (!Poco::trimInPlace(field).empty())
                planned.sources.push_back(field);
        downloads.push_back(planned);
    }
    return downloads;
}

// "sha-256=:<base64>:" for the hex digest; Poco writes base64 in lines of 72
// characters unless told otherwise.
std::string ReprDigest(const std::string& algorithm, const std::string& hex)
{
    const Poco::DigestEngine::Digest bytes = Poco::DigestEngine::digestFromHex(hex);
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    encoder.close();
    return algorithm + "=:" + text.str() + ":";
}

// The downloads of a Metalink document, one a <file>.
std::vector<Planned> MetalinkDownloads(const downloader::CMetalinkDocument& document)
{
    std::vector<Planned> downloads;
    for (const downloader::CMetalinkDocument::File& file : document.Files())
    {
        Planned planned;
        planned.sources = file.sources;
        planned.name = file.name;
        planned.size = file.size;
        planned.error = file.error;
        planned.pieces = file.pieces;
        if (!file.sha256.empty())
            planned.digest = ReprDigest("sha-256", file.sha256);
        else if (!file.sha512.empty())
            planned.digest = ReprDigest("sha-512", file.sha512);
        downloads.push_back(planned);
    }
    return downloads;
}

int LocalFileError(const std::string& what)
{
    std::cerr << "pelorin-get: " << what << "\n";
    return kExitLocalFile;
}

int UsageError(const std::string& what)
{
    std::cerr << "pelorin-get: " << what << "\n";
    return kExitUsage;
}

// One line of --progress=json.
void PrintProgress(const std::string& url, const CDownloadJob::Progress& progress, double speed)
{
    Poco::JSON::Object object(Poco::JSON_PRESERVE_KEY_ORDER);
    object.set("url", url);
    object.set("downloaded", static_cast<Poco::Int64>(progress.downloaded));
    object.set("size", progress.size >= 0 ? Poco::Dynamic::Var(static_cast<Poco::Int64>(progress.size))
                                          : Poco::Dynamic::Var());
    const Poco::Int64 bytesPerSecond = std::llround(speed);
    object.set("speed", bytesPerSecond);
    object.set("connections", progress.connections);
    Poco::Dynamic::Var eta;
    if (progress.size >= 0 && progress.downloaded >= progress.size)
        eta = 0;
    else if (progress.size >= 0 && bytesPerSecond > 0)
        eta = static_cast<Poco::Int64>(
            std::llround(static_cast<double>(progress.size - progress.downloaded) / bytesPerSecond));
    object.set("eta", eta);
    object.stringify(std::cout);
    std::cout << std::endl;
}

} // namespace

CGetCommand::CGetCommand()
{
    setUnixOptions(true);
}

std::string CGetCommand::OptionHelp()
{
    return "  -d, --dir=DIR         destination folder, made when missing (default: the\n"
           "                        current folder)\n"
           "  -o, --output=FILE     the output's name or path (relative to --dir when\n"
           "                        given; its folder made when missing); one URL only\n"
           "  -i, --input-file=FILE download the URLs in FILE too, one a line (\"-\":\n"
           "                        standard input; blank lines and lines starting with #\n"
           "                        skipped; a line of TAB-separated URLs is one download\n"
           "                        from all of them)\n"
           "      --mirror=URL      a further source of the one URL, fetched from at once;\n"
           "                        one that fails or has another size is left; repeatable\n"
           "      --metalink=FILE   download each file of a Metalink 4 document (a file or\n"
           "                        a URL) under its name into --dir, from all its sources\n"
           "                        (the first by priority names it), checking its size\n"
           "                        and SHA-256/512\n"
           "  -j, --jobs=N          downloads at once (default 1)\n"
           "  -n, --parts=N         connections / parts per download (default 10)\n"
           "      --min-split=SIZE  no part smaller than SIZE bytes (K, M, G: binary) at the\n"
           "                        start; a slow download still grows to --parts\n"
           "                        (default 1M)\n"
           "      --far-from=MS     a server whose answer to the first request takes MS\n"
           "                        milliseconds or more is far: a new download from it\n"
           "                        starts on that answer alone and opens more connections\n"
           "                        once its speed shows they pay (default 50; 0: never)\n"
           "      --max-per-server=N connections to one server over all downloads at once\n"
           "                        (default 16, or --parts when that is more)\n"
           "      --limit=SPEED     speed limit of each download (default: none); SPEED in\n"
           "                        KiB/s, or with k (KiB/s), M (MiB/s) or G (GiB/s):\n"
           "                        500k, 2M\n"
           "      --total-limit=SPEED  speed limit of all downloads together (default:\n"
           "                        none), as --limit; with --limit both apply\n"
           "      --retries=N       further attempts after a failed one (default 5)\n"
           "      --retry-wait=MS   pause between attempts in milliseconds (default 1000)\n"
           "      --timeout=MS      network time-out in milliseconds (default 30000)\n"
           "      --replace         replace an existing file, never a folder (default:\n"
           "                        keep it and number the new one: \"name (1).ext\")\n"
           "      --user-agent=TEXT User-Agent header\n"
           "      --referrer=URL    Referer header\n"
           "      --sha256=HEX      verify the finished file (one URL only); exit status 3\n"
           "                        on a mismatch, as when the file lacks the digest the\n"
           "                        server announced\n"
           "      --ca-file=FILE    also trust the certificate authorities in FILE (PEM)\n"
           "                        for https\n"
           "  -q, --quiet           no progress and no success line\n"
           "      --json            print one JSON object a download at the end: url,\n"
           "                        code, status, path, size, seconds, error, sources\n"
           "                        (url, bytes, dropped)\n"
           "      --progress=KIND   line (default: a line on a terminal) or json: one JSON\n"
           "                        object a line on standard output every half second\n"
           "                        per download (url, downloaded, size, speed,\n"
           "                        connections, eta); implies --json\n"
           "  -v, --verbose         log the engine's work to standard error\n" +
           CRequestOptions::Help() +
           "  -V, --version         print the versions of pelorin-get, POCO and OpenSSL\n"
           "  -h, --help            print this help\n";
}

std::string CGetCommand::VersionText()
{
    const Poco::UInt32 poco = Poco::Environment::libraryVersion();
    return "pelorin-get " + platform::CProgramVersion::Text() + "\n" + "POCO " + std::to_string(poco >> 24) + "." +
           std::to_string((poco >> 16) & 0xff) + "." + std::to_string((poco >> 8) & 0xff) + "\n" +
           OpenSSL_version(OPENSSL_VERSION) + "\n";
}

void CGetCommand::defineOptions(Poco::Util::OptionSet& options)
{
    using Poco::Util::Option;
    // shortName "" for none; argument nullptr for a switch.
    auto add = [&options](const char* name, const char* shortName, const char* argument, bool repeatable = false) {
        Option option(name, shortName, name);
        option.required(false).repeatable(repeatable);
        if (argument)
            option.argument(argument);
        options.addOption(option);
    };
    add("dir", "d", "DIR");
    add("output", "o", "FILE");
    add("input-file", "i", "FILE");
    add("mirror", "", "URL", true);
    add("metalink", "", "FILE");
    add("jobs", "j", "N");
    add("parts", "n", "N");
    add("min-split", "", "SIZE");
    add("far-from", "", "MS");
    add("max-per-server", "", "N");
    add("limit", "", "SPEED");
    add("total-limit", "", "SPEED");
    add("retries", "", "N");
    add("retry-wait", "", "MS");
    add("timeout", "", "MS");
    add("replace", "", nullptr);
    add("user-agent", "", "TEXT");
    add("referrer", "", "URL");
    add("sha256", "", "HEX");
    add("ca-file", "", "FILE");
    add("quiet", "q", nullptr);
    add("json", "", nullptr);
    add("progress", "", "KIND");
    add("verbose", "v", nullptr);
    add("version", "V", nullptr);
    add("help", "h", nullptr);
    CRequestOptions::Define(options);
}

void CGetCommand::handleOption(const std::string& name, const std::string& value)
{
    if (m_requestOptions.Handle(name, value))
        return;
    if (name == "dir")
        m_directory = value;
    else if (name == "output")
    {
        if (value.empty())
            throw Poco::Util::InvalidArgumentException("--output needs a file name");
        m_output = value;
    }
    else if (name == "input-file")
        m_inputFile = value;
    else if (name == "mirror")
        m_mirrors.push_back(value);
    else if (name == "metalink")
    {
        if (value.empty())
            throw Poco::Util::InvalidArgumentException("--metalink needs a file or a URL");
        m_metalink = value;
    }
    else if (name == "jobs")
        m_jobs = ParsePositive(name, value, false);
    else if (name == "parts")
        m_parts = ParsePositive(name, value, false);
    else if (name == "min-split")
        m_minSplit = ParseSize(name, value);
    else if (name == "far-from")
        m_farFromMilliseconds = ParsePositive(name, value, true);
    else if (name == "max-per-server")
        m_maxPerServer = ParsePositive(name, value, false);
    else if (name == "limit")
        m_limitKilobytes = ParseSpeed(name, value);
    else if (name == "total-limit")
        m_totalLimitKilobytes = ParseSpeed(name, value);
    else if (name == "retries")
        m_retries = ParsePositive(name, value, true);
    else if (name == "retry-wait")
        m_retryWaitMilliseconds = ParsePositive(name, value, true);
    else if (name == "timeout")
        m_timeoutMilliseconds = ParsePositive(name, value, false);
    else if (name == "replace")
        m_replace = true;
    else if (name == "user-agent")
        m_userAgent = value;
    else if (name == "referrer")
        m_referrer = value;
    else if (name == "sha256")
    {
        const std::string hex = Poco::toLower(value);
        if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw Poco::Util::InvalidArgumentException("--sha256 needs 64 hexadecimal digits", value);
        m_sha256 = hex;
    }
    else if (name == "ca-file")
        m_caFile = value;
    else if (name == "quiet")
        m_quiet = true;
    else if (name == "json")
        m_json = true;
    else if (name == "progress")
    {
        if (value != "json" && value != "line")
            throw Poco::Util::InvalidArgumentException("--progress needs \"line\" or \"json\"", value);
        m_jsonProgress = value == "json";
    }
    else if (name == "verbose")
        m_verbose = true;
    else if (name == "version")
        m_version = true;
    else if (name == "help")
        m_help = true;
}

downloader::ConfigPtr CGetCommand::MakeConfig(std::string& error) const
{
    downloader::ConfigPtr config(new downloader::CConfig);
    config->SetPartCount(m_parts);
    config->SetMinSplitSize(m_minSplit);
    config->SetAloneFromHeadDelay(m_farFromMilliseconds > 0 ? m_farFromMilliseconds / 1000.0 : -1);
    config->SetMaxPerServer(m_maxPerServer);
    config->SetMaxRetries(m_retries);
    config->SetRetryInterval(m_retryWaitMilliseconds);
    config->SetNetworkTimeout(m_timeoutMilliseconds);
    config->SetKeepExistingFile(m_replace ? 0 : 1);
    config->SetSpeedLimitEnabled(m_limitKilobytes > 0);
    if (m_limitKilobytes > 0)
        config->SetSpeedLimit(m_limitKilobytes);
    if (!m_requestOptions.ApplyTo(*config, error))
        return nullptr;
    if (!m_userAgent.empty())
        config->SetUserAgent(common::ToWide(m_userAgent));
    if (!m_referrer.empty())
        config->SetReferrer(common::ToWide(m_referrer));
    config->SetTlsCaFile(common::ToWide(m_caFile));
    return config;
}

int CGetCommand::main(const std::vector<std::string>& args)
{
    if (m_help)
        return ExitHelp;
    if (m_version)
    {
        std::cout << VersionText() << std::flush;
        return kExitSuccess;
    }
    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S:%i [%p][%I]%t"));
    formatter->setProperty("times", "local");
    Poco::AutoPtr<CLastErrorChannel> errors(
        new CLastErrorChannel(new Poco::FormattingChannel(formatter, new Poco::ConsoleChannel)));
    errors->SetForward(m_verbose);
    errors->SetNotices(!m_quiet);
    Poco::Logger::root().setChannel(errors);
    Poco::Logger::root().setLevel(m_verbose ? Poco::Message::PRIO_DEBUG : Poco::Message::PRIO_WARNING);

    CInterruptWatcher watcher;

    // A URL on the command line that cannot be fetched is a usage error
    // before anything starts; one in a list fails alone.
    std::vector<std::string> given = args;
    given.insert(given.end(), m_mirrors.begin(), m_mirrors.end());
    for (const std::string& url : given)
    {
        const std::string why = UnsupportedScheme(url);
        if (!why.empty())
            return UsageError(downloader::WithoutCredentials(url) + ": " + why);
    }
    if (!m_mirrors.empty() && args.size() != 1)
        return UsageError("--mirror gives further sources of one URL; " + std::to_string(args.size()) +
                          " given");
    std::vector<Planned> downloads;
    for (const std::string& url : args)
        downloads.push_back(Planned{{url}, {}, -1, {}, {}, {}});
    if (!m_mirrors.empty())
        downloads.front().sources.insert(downloads.front().sources.end(), m_mirrors.begin(), m_mirrors.end());
    if (!m_inputFile.empty())
    {
        std::ifstream file;
        if (m_inputFile != "-")
        {
            file.open(m_inputFile);
            if (!file)
                return UsageError("cannot read the input file " + m_inputFile);
        }
        const std::vector<Planned> listed = ReadUrls(m_inputFile == "-" ? std::cin : file);
        downloads.insert(downloads.end(), listed.begin(), listed.end());
    }
    if (!m_metalink.empty())
    {
        downloader::CMetalinkDocument document;
        std::string error;
        const bool read = m_metalink.find("://") == std::string::npos
                              ? downloader::CMetalinkDocument::Load(m_metalink, document, error)
                              : FetchMetalink(watcher, *errors, document, error);
        if (!read)
        {
            std::cerr << "pelorin-get: " << error << "\n";
            return ExitItemUnusable;
        }
        const std::vector<Planned> files = MetalinkDownloads(document);
        downloads.insert(downloads.end(), files.begin(), files.end());
    }
    if (downloads.empty())
        return UsageError("no URL given");
    if (downloads.size() > 1 && !m_output.empty())
        return UsageError("--output names the file of one URL; " + std::to_string(downloads.size()) +
                          " given");
    if (downloads.size() > 1 && !m_sha256.empty())
        return UsageError("--sha256 checks the file of one URL; " + std::to_string(downloads.size()) +
                          " given");

    // --output: its folder is where the download goes, its name the output's.
    std::filesystem::path directory = m_directory.empty() ? "." : m_directory;
    std::string outputName;
    if (!m_output.empty())
    {
        const std::filesystem::path output =
            m_directory.empty() ? std::filesystem::path(m_output) : directory / m_output;
        outputName = output.filename().string();
        if (outputName.empty() || outputName == "." || outputName == "..")
            return UsageError("--output needs a file name, not a folder: " + m_output);
        directory = output.has_parent_path() ? output.parent_path() : ".";
    }
    // A destination folder that does not exist yet is made, parents too.
    std::error_code folderError;
    std::filesystem::create_directories(directory, folderError);
    if (folderError || !std::filesystem::is_directory(directory))
        return LocalFileError("cannot create the folder " + directory.string() + ": " +
                              (folderError ? folderError.message() : "a file of that name is in the way"));
    // One spelling per folder, so that the task numbers agree across runs.
    std::string folder =
        std::filesystem::weakly_canonical(std::filesystem::absolute(directory), folderError).string();
    if (folderError)
        folder = directory.string();
    if (folder.back() != '/')
        folder += '/';

    // One listing of the folder for every download of the run, not one each.
    const bool partFiles = downloader::AnyPartFilesIn(common::ToWide(folder));
    std::vector<std::unique_ptr<CDownloadJob>> jobs;
    std::shared_ptr<downloader::CSpeedBudget> totalBudget;
    if (m_totalLimitKilobytes > 0)
    {
        totalBudget = std::make_shared<downloader::CSpeedBudget>();
        totalBudget->SetLimit(m_totalLimitKilobytes, downloader::CSpeedBudget::Clock::now());
    }
    CTaskNumbers numbers;
    for (const Planned& planned : downloads)
    {
        std::string error;
        downloader::ConfigPtr config = MakeConfig(error);
        if (!config)
            return UsageError(error);
        // The fragment is the reader's, never the server's.
        std::vector<std::string> sources;
        for (const std::string& url : planned.sources)
            sources.push_back(url.substr(0, url.find('#')));
        // A Metalink file without sources is named in its report instead.
        if (sources.empty())
            sources.push_back(planned.name.empty() ? m_metalink : planned.name);
        const std::string& primary = sources.front();
        // The primary's name decides, whichever source the bytes come from.
        std::string name = !outputName.empty() ? outputName : planned.name;
        if (name.empty() && sources.size() > 1)
            name = downloader::DeriveOutputName("", primary, false, 200);
        if (!name.empty())
        {
            config->SetFileName(common::ToWide(name));
            config->SetUseConfiguredFileName(true);
        }
        config->SetExpectedDigest(planned.digest);
        config->SetPieces(planned.pieces);
        config->SetConnectAhead(downloads.size() == 1);
        if (!partFiles)
            config->SetFolderWithoutPartFiles(common::ToWide(folder));
        const std::string unsupported = planned.error.empty() ? UnsupportedScheme(primary) : "";
        const int64_t taskNumber =
            planned.error.empty() && unsupported.empty()
                ? numbers.Number(primary, folder, outputName.empty() ? planned.name : outputName,
                                 downloads.size() == 1)
                : 0;
        jobs.push_back(std::make_unique<CDownloadJob>(sources, folder, taskNumber, config, m_sha256,
                                                      totalBudget, planned.size));
        if (!planned.error.empty())
        {
            // The reader's reason starts with the file's name, which the report shows already.
            const std::string named = sources.front() + ": ";
            jobs.back()->Refuse(common::kInvalidDescription, kExitUsage,
                                planned.error.compare(0, named.size(), named) == 0
                                    ? planned.error.substr(named.size())
                                    : planned.error);
        }
        else if (!unsupported.empty())
            jobs.back()->Refuse(common::kUnsupportedProtocol, kExitUsage, unsupported);
    }
    return RunJobs(jobs, watcher, *errors);
}

int CGetCommand::RunJobs(std::vector<std::unique_ptr<CDownloadJob>>& jobs, CInterruptWatcher& watcher,
                         const CLastErrorChannel& errors)
{
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::size_t> finished; // guarded by lock
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    const std::size_t threadCount = std::min<std::size_t>(static_cast<std::size_t>(m_jobs), jobs.size());
    for (std::size_t t = 0; t < threadCount; ++t)
    {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();)
            {
                jobs[i]->Run(watcher, errors);
                {
                    std::lock_guard<std::mutex> guard(lock);
                    finished.push_back(i);
                }
                changed.notify_one();
            }
        });
    }

    const bool several = jobs.size() > 1;
    const bool progressLine = !m_quiet && !m_jsonProgress && isatty(STDERR_FILENO);
    const auto interval = std::chrono::milliseconds(m_jsonProgress ? 500 : 200);
    CProgressLine line;
    std::map<std::size_t, CSpeedMeter> meters; // --progress=json, by job
    int status = kExitSuccess;
    std::size_t reported = 0;
    auto tick = std::chrono::steady_clock::now() + interval;
    while (reported < jobs.size())
    {
        std::deque<std::size_t> ended;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait_until(guard, tick, [&] { return !finished.empty(); });
            ended.swap(finished);
        }
        for (std::size_t i : ended)
        {
            line.Clear();
            if (m_jsonProgress && jobs[i]->Result().code == 0)
                PrintProgress(jobs[i]->Url(), jobs[i]->Final(),
                              meters[i].Add(CSpeedMeter::Clock::now(), jobs[i]->Final().downloaded));
            Report(*jobs[i]);
            status = std::max<int>(status, jobs[i]->Result().status);
            ++reported;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < tick || reported == jobs.size())
            continue;
        tick = now + interval;
        int64_t done = 0, size = 0;
        bool running = false;
        std::string names;
        for (std::size_t i = 0; i < jobs.size(); ++i)
        {
            CDownloadJob::Progress progress;
            if (!jobs[i]->Sample(progress))
                continue;
            if (m_jsonProgress)
                PrintProgress(jobs[i]->Url(), progress, meters[i].Add(now, progress.downloaded));
            running = true;
            if (!progress.name.empty())
                names += (names.empty() ? "" : ", ") + progress.name;
            done += progress.downloaded;
            size = size < 0 || progress.size < 0 ? -1 : size + progress.size;
        }
        if (progressLine && running)
            line.Draw(several ? "[" + std::to_string(reported) + "/" + std::to_string(jobs.size()) + "] " +
                                    (names.empty() ? "" : names + "  ")
                              : "",
                      done, size);
    }
    line.Clear();
    for (std::thread& thread : threads)
        thread.join();
    watcher.Finish();
    return status == kExitUsage ? ExitItemUnusable : status;
}

bool CGetCommand::FetchMetalink(CInterruptWatcher& watcher, const CLastErrorChannel& errors,
                                downloader::CMetalinkDocument& document, std::string& error) const
{
    const std::string shown = downloader::WithoutCredentials(m_metalink);
    const std::string unsupported = UnsupportedScheme(m_metalink);
    if (!unsupported.empty())
    {
        error = "Metalink document " + shown + ": " + unsupported;
        return false;
    }
    downloader::ConfigPtr config = MakeConfig(error);
    if (!config)
        return false;
    // Ahead of the download, so that a huge answer is never written.
    std::wstring url = common::ToWide(m_metalink);
    downloader::HeaderMap headers = config->GetRequestHeaders();
    const downloader::ProbedServerFile probed = downloader::ProbeServerFile(url, headers, config, nullptr);
    if (probed.result.code == 0 && (probed.result.size < 0 || probed.result.size > kMetalinkLimit))
    {
        error = "Metalink document " + shown + ": " +
                (probed.result.size < 0 ? std::string("its size is unknown")
                                        : std::to_string(probed.result.size) + " bytes, more than the " +
                                              std::to_string(kMetalinkLimit) + " taken");
        return false;
    }
    std::error_code folderError;
    const std::filesystem::path folder = Poco::TemporaryFile::tempName();
    std::filesystem::create_directories(folder, folderError);
    if (folderError)
    {
        error = "cannot create a temporary folder for the Metalink document: " + folderError.message();
        return false;
    }
    config->SetPartCount(1);
    config->SetKeepExistingFile(0);
    config->SetFileName(L"document.meta4");
    config->SetUseConfiguredFileName(true);
    CDownloadJob job({m_metalink}, folder.string() + "/", 1, config, "");
    job.Run(watcher, errors);
    bool read = false;
    if (job.Result().code != 0)
        error = "Metalink document " + shown + ": " + job.Result().message;
    else if (job.Result().size > kMetalinkLimit)
        error = "Metalink document " + shown + ": more than " + std::to_string(kMetalinkLimit) + " bytes";
    else
    {
        std::ifstream in(job.Result().path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        read = downloader::CMetalinkDocument::Parse(text.str(), document, error);
        if (!read)
            error = "Metalink document " + shown + ", " + error;
    }
    std::filesystem::remove_all(folder, folderError);
    return read;
}

void CGetCommand::Report(const CDownloadJob& job) const
{
    const CDownloadJob::Outcome& result = job.Result();
    if (m_json || m_jsonProgress)
    {
        Poco::JSON::Object object(Poco::JSON_PRESERVE_KEY_ORDER);
        object.set("url", job.Url());
        object.set("code", result.code);
        object.set("status", static_cast<int>(result.status));
        object.set("path", result.path);
        object.set("size", static_cast<Poco::Int64>(result.size));
        object.set("seconds", result.seconds);
        if (!result.sha256.empty())
            object.set("sha256", result.sha256);
        object.set("error", result.message);
        Poco::JSON::Array sources;
        for (const CDownloadJob::Outcome::Source& source : result.sources)
        {
            Poco::JSON::Object entry(Poco::JSON_PRESERVE_KEY_ORDER);
            entry.set("url", source.url);
            entry.set("bytes", static_cast<Poco::Int64>(source.bytes));
            if (!source.dropped.empty())
                entry.set("dropped", source.dropped);
            sources.add(entry);
        }
        object.set("sources", sources);
        object.stringify(std::cout);
        std::cout << std::endl;
    }
    const std::string who = job.Url() + ": ";
    if (result.status == kExitSuccess)
    {
        if (!m_quiet && !m_json && !m_jsonProgress)
        {
            std::cout << "Saved " << result.path << " (" << result.size << " bytes in "
                      << CProgressLine::FormatDuration(result.seconds);
            // Over the bytes this run fetched, resumed ones left out.
            if (result.fetched > 0 && result.seconds > 0)
                std::cout << ", "
                          << CProgressLine::FormatBytes(static_cast<double>(result.fetched) / result.seconds)
                          << "/s";
            std::cout << ")" << std::endl;
        }
    }
    else if (result.status == kExitChecksum || result.status == kExitUsage)
        std::cerr << "pelorin-get: " << who << result.message << "\n";
    else
    {
        std::cerr << "pelorin-get: " << who << "download failed: " << result.code << " ("
                  << common::ResultCodeText(result.code) << ")";
        if (!result.message.empty())
            std::cerr << ": " << result.message;
        std::cerr << "\n";
    }
}

} // namespace cli
