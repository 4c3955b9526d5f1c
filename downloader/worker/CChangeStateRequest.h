#pragma once

#include "downloader/worker/CInfo.h"

#include <Poco/Event.h>

#include <cstdint>
#include <memory>

namespace downloader
{

// One command for a worker thread, always held through a shared reference.
class CChangeStateRequest
{
public:
    enum Kind : int32_t
    {
        Start = 0,
        Stop = 1,
        Quit = 2,
        Abort = 3,
    };

    // info: only for Start, the worker's private copy of its description.
    explicit CChangeStateRequest(Kind kind, std::shared_ptr<CInfo> info = nullptr);
    CChangeStateRequest(const CChangeStateRequest&) = delete;
    CChangeStateRequest& operator=(const CChangeStateRequest&) = delete;
    // Sets the done event, if any: the sender learns the worker has consumed the request.
    virtual ~CChangeStateRequest();

    // Only for Quit: signalled when this request is destroyed.
    virtual void SetDoneEvent(std::shared_ptr<Poco::Event> doneEvent) { m_doneEvent = std::move(doneEvent); }
    virtual std::shared_ptr<CInfo> GetInfo() const { return m_info; }
    virtual Kind GetKind() const { return m_kind; }

private:
    Kind m_kind;
    std::shared_ptr<CInfo> m_info;
    std::shared_ptr<Poco::Event> m_doneEvent;
};

} // namespace downloader
