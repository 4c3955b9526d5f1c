#pragma once

#include "downloader/config/CSubConfig.h"

namespace downloader
{

// Request settings of the workers' requests.
class CDownloaderConfig : public CSubConfig
{
};

} // namespace downloader
