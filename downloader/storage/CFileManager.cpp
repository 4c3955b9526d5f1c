#include "downloader/storage/CFileManager.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/CHttpServerFile.h"
#include "downloader/serverfile/CServerFileFactory.h"
#include "downloader/serverfile/HttpSession.h"

#include <Poco/Logger.h>

namespace downloader
{

ServerFileResult CFileManager::QueryServerFile(std::wstring& url, HeaderMap& headers, bool& resumable)
{
    // A redirect into another scheme is handed back (kSchemeNotFound) and probed again
    // by the kind for the new scheme; bounded like the redirects of one probe.
    for (int turn = 0;; ++turn)
    {
        if (turn > CHttpServerFile::MaxRedirects)
        {
            Poco::Logger::root().error("Too many redirects between schemes. URL: " +
                                       WithoutCredentials(common::ToUtf8(url)));
            headers = serverFile->GetHeaders();
            return {common::kTooManyProbes, -2};
        }
        resumable = false;
        serverFile = CServerFileFactory::GetInstance()->Create(url, headers, config);
        if (!serverFile)
        {
            Poco::Logger::root().error("Unsupported protocol. URL: " + WithoutCredentials(common::ToUtf8(url)));
            return {common::kUnsupportedProtocol, 0};
        }
        serverFile->SetInterrupt(interrupt);
        const int32_t code = serverFile->Probe();
        if (code == common::kSchemeNotFound)
        {
            url = serverFile->GetUrl();
            continue;
        }
        ServerFileResult result{code, -2};
        if (code == 0)
        {
            result.size = serverFile->GetFileSize();
            resumable = serverFile->IsResumable();
            url = serverFile->GetUrl();
        }
        else if (code == common::kSizeUnknown)
        {
            result.size = -1;
            url = serverFile->GetUrl();
        }
        headers = serverFile->GetHeaders();
        return result;
    }
}

} // namespace downloader
