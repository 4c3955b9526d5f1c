#include "downloader/serverfile/ServerFileProbe.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/CHttpServerFile.h"
#include "downloader/serverfile/CServerFileFactory.h"
#include "downloader/serverfile/HttpSession.h"

#include <Poco/Logger.h>

namespace downloader
{

ProbedServerFile ProbeServerFile(std::wstring& url, HeaderMap& headers, const ConfigPtr& config,
                                 CConnectionInterrupt* interrupt, bool small)
{
    ProbedServerFile probed;
    // A redirect into another scheme is handed back (kSchemeNotFound) and probed again
    // by the kind for the new scheme.
    for (int turn = 0;; ++turn)
    {
        if (turn > CHttpServerFile::MaxRedirects)
        {
            Poco::Logger::root().error("Too many redirects between schemes. URL: " +
                                       WithoutCredentials(common::ToUtf8(url)));
            headers = probed.serverFile->GetHeaders();
            probed.result = {common::kTooManyProbes, -2};
            probed.resumable = false;
            return probed;
        }
        probed.resumable = false;
        probed.serverFile = CServerFileFactory::GetInstance()->Create(url, headers, config);
        if (!probed.serverFile)
        {
            Poco::Logger::root().error("Unsupported protocol. URL: " + WithoutCredentials(common::ToUtf8(url)));
            probed.result = {common::kUnsupportedProtocol, 0};
            return probed;
        }
        CServerFile& file = *probed.serverFile;
        file.SetInterrupt(interrupt);
        file.SetSmallProbe(small);
        const int32_t code = file.Probe();
        if (code == common::kSchemeNotFound)
        {
            url = file.GetUrl();
            continue;
        }
        probed.result = {code, -2};
        if (code == 0)
        {
            probed.result.size = file.GetFileSize();
            probed.resumable = file.IsResumable();
            url = file.GetUrl();
        }
        else if (code == common::kSizeUnknown)
        {
            probed.result.size = -1;
            url = file.GetUrl();
        }
        headers = file.GetHeaders();
        return probed;
    }
}

} // namespace downloader
