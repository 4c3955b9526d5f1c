#pragma once

#include "downloader/config/CSubConfig.h"

namespace downloader
{

// Request settings of the probe request.
class CServerFileConfig : public CSubConfig
{
};

} // namespace downloader
