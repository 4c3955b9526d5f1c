#include "downloader/worker/CChangeStateRequest.h"

namespace downloader
{

CChangeStateRequest::CChangeStateRequest(Kind kind, std::shared_ptr<CInfo> info)
    : m_kind(kind), m_info(std::move(info))
{
}

CChangeStateRequest::~CChangeStateRequest()
{
    if (m_doneEvent)
        m_doneEvent->set();
}

} // namespace downloader
