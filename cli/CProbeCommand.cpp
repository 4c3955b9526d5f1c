#include "cli/CProbeCommand.h"

#include "cli/ExitStatus.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/CServerFile.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/serverfile/ServerFileProbe.h"
#include "downloader/storage/StoragePreparation.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/NumberParser.h>
#include <Poco/PatternFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionException.h>

#include <iostream>

namespace cli
{

namespace
{

// The usual longest file name; the download's own limit depends on the
// destination's file system.
constexpr std::size_t kNameLimit = 255;

} // namespace

CProbeCommand::CProbeCommand()
{
    setUnixOptions(true);
}

std::string CProbeCommand::OptionHelp()
{
    return "      --json            print one JSON object: code, size, resumable, name,\n"
           "                        url, etag, last_modified, digest, error\n"
           "      --ca-file=FILE    also trust the certificate authorities in FILE (PEM)\n"
           "                        for https\n"
           "      --timeout=MS      network time-out in milliseconds (default 10000)\n"
           "  -v, --verbose         log requests and responses to standard error\n" +
           CRequestOptions::Help();
}

void CProbeCommand::defineOptions(Poco::Util::OptionSet& options)
{
    using Poco::Util::Option;
    options.addOption(Option("json", "", "print JSON").required(false).repeatable(false));
    options.addOption(Option("ca-file", "", "extra CA file").required(false).repeatable(false).argument("FILE"));
    options.addOption(Option("timeout", "", "network time-out").required(false).repeatable(false).argument("MS"));
    options.addOption(Option("verbose", "v", "debug log").required(false).repeatable(false));
    options.addOption(Option("help", "h", "usage").required(false).repeatable(false));
    CRequestOptions::Define(options);
}

void CProbeCommand::handleOption(const std::string& name, const std::string& value)
{
    if (m_requestOptions.Handle(name, value))
        return;
    if (name == "json")
        m_json = true;
    else if (name == "ca-file")
        m_caFile = value;
    else if (name == "verbose")
        m_verbose = true;
    else if (name == "help")
        m_help = true;
    else if (name == "timeout")
    {
        int timeout = 0;
        if (!Poco::NumberParser::tryParse(value, timeout) || timeout <= 0)
            throw Poco::Util::InvalidArgumentException("--timeout needs a positive number of milliseconds", value);
        m_timeoutMilliseconds = timeout;
    }
}

int CProbeCommand::main(const std::vector<std::string>& args)
{
    if (m_help)
        return ExitHelp;
    if (args.size() != 1)
    {
        std::cerr << "pelorin-get: probe needs exactly one URL\n";
        return kExitUsage;
    }

    // Engine failures are logged; they go to standard error, apart from the
    // answer on standard output.
    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S:%i [%p][%I]%t"));
    formatter->setProperty("times", "local");
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(formatter, new Poco::ConsoleChannel));
    Poco::Logger::root().setChannel(channel);
    Poco::Logger::root().setLevel(m_verbose ? Poco::Message::PRIO_DEBUG : Poco::Message::PRIO_ERROR);

    downloader::ConfigPtr config(new downloader::CConfig);
    config->SetTlsCaFile(common::ToWide(m_caFile));
    config->SetNetworkTimeout(m_timeoutMilliseconds);
    std::string requestError;
    if (!m_requestOptions.ApplyTo(*config, requestError))
    {
        std::cerr << "pelorin-get: " << requestError << "\n";
        return kExitUsage;
    }
    std::wstring url = common::ToWide(args.front());
    downloader::HeaderMap headers = config->GetRequestHeaders();
    const downloader::ProbedServerFile probed = downloader::ProbeServerFile(url, headers, config, nullptr);
    const downloader::ServerFileResult& result = probed.result;
    const bool resumable = probed.resumable;

    std::string name, error, etag, lastModified, digest;
    if (probed.serverFile)
    {
        // The name the download would save as: decoded and made safe the same way.
        if (result.code == 0 || result.code == common::kSizeUnknown)
            name = downloader::DeriveOutputName(common::ToUtf8(probed.serverFile->GetFileName()),
                                                common::ToUtf8(url), config->GetUseConfiguredFileName(),
                                                kNameLimit);
        error = common::ToUtf8(probed.serverFile->GetErrorMessage());
        const downloader::CRemoteValidators& validators = probed.serverFile->GetValidators();
        etag = validators.etag;
        // FTP's MDTM is the last modification time there.
        lastModified = validators.lastModified.empty() ? validators.modificationTime : validators.lastModified;
        digest = probed.serverFile->GetAnnouncedDigest().Describe();
    }
    // The final URL is shown without credentials, like in the log.
    const std::string finalUrl = downloader::WithoutCredentials(common::ToUtf8(url));
    if (m_json)
    {
        Poco::JSON::Object object(Poco::JSON_PRESERVE_KEY_ORDER);
        object.set("code", result.code);
        object.set("size", static_cast<Poco::Int64>(result.size));
        object.set("resumable", resumable);
        object.set("name", name);
        object.set("url", finalUrl);
        object.set("etag", etag);
        object.set("last_modified", lastModified);
        object.set("digest", digest);
        object.set("error", error);
        object.stringify(std::cout);
        std::cout << std::endl;
    }
    else
    {
        std::cout << "Result:    " << result.code << " (" << common::ResultCodeText(result.code) << ")\n"
                  << "Size:      " << (result.size >= 0 ? std::to_string(result.size) + " bytes" : "unknown") << "\n"
                  << "Resumable: " << (resumable ? "yes" : "no") << "\n"
                  << "File name: " << name << "\n"
                  << "Final URL: " << finalUrl << "\n"
                  << "ETag:      " << (etag.empty() ? "none" : etag) << "\n"
                  << "Modified:  " << (lastModified.empty() ? "unknown" : lastModified) << "\n"
                  << "Digest:    " << (digest.empty() ? "none" : digest) << "\n";
        if (!error.empty())
            std::cout << "Error:     " << error << "\n";
        std::cout.flush();
    }
    return result.code == 0 || result.code == common::kSizeUnknown ? 0 : 1;
}

} // namespace cli
