#include "common/ResultCode.h"
#include "downloader/worker/CProgress.h"
#include "downloader/worker/IDownloadListener.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using testsupport::LogCapture;

struct Listener : downloader::IDownloadListener
{
    bool fail = false;
    std::vector<std::string> calls;
    std::shared_ptr<common::CResult> lastResult;
    int32_t lastState = -1;

    void Record(const char* name)
    {
        calls.push_back(name);
        if (fail)
            throw std::runtime_error("listener failed");
    }
    void OnComplete(downloader::CDownloader*) override { Record("OnComplete"); }
    void OnError(downloader::CDownloader*, std::shared_ptr<common::CResult> result) override
    {
        lastResult = result;
        Record("OnError");
    }
    void OnStateChange(downloader::CDownloader*, int32_t state) override
    {
        lastState = state;
        Record("OnStateChange");
    }
    void OnForbidden(downloader::CDownloader*, std::shared_ptr<common::CResult> result) override
    {
        lastResult = result;
        Record("OnForbidden");
    }
};

struct EventRow
{
    const char* listenerCall;
    const char* failureText;
    std::function<void(downloader::CProgress&, downloader::CDownloader*)> fire;
};

const std::vector<EventRow>& EventRows()
{
    static const std::vector<EventRow> rows = {
        {"OnComplete", "Failed to FireCompleteEvent",
         [](downloader::CProgress& p, downloader::CDownloader* w) { p.FireCompleteEvent(w); }},
        {"OnError", "Failed to FireErrorEvent",
         [](downloader::CProgress& p, downloader::CDownloader* w) {
             p.FireErrorEvent(w, common::kConnectionFailed);
         }},
        {"OnStateChange", "Failed to FireStateChangeEvent",
         [](downloader::CProgress& p, downloader::CDownloader* w) { p.FireStateChangeEvent(w, 5); }},
        {"OnForbidden", "Failed to FireForbiddenEvent",
         [](downloader::CProgress& p, downloader::CDownloader* w) { p.FireForbiddenEvent(w); }},
    };
    return rows;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines)
    {
        if (line == text)
            return true;
    }
    return false;
}

downloader::CDownloader* const kWorker = reinterpret_cast<downloader::CDownloader*>(0xABC0);

} // namespace

TEST(CProgressTest, EventsReachTheListenerOfTheCopiedDescription)
{
    Listener listener;
    downloader::CInfo info;
    info.listener = &listener;
    downloader::CProgress progress(info);
    info.listener = nullptr; // the progress object keeps its own copy

    for (const EventRow& row : EventRows())
        row.fire(progress, kWorker);

    EXPECT_EQ(listener.calls,
              (std::vector<std::string>{"OnComplete", "OnError", "OnStateChange", "OnForbidden"}));
    EXPECT_EQ(listener.lastState, 5);
    ASSERT_NE(listener.lastResult, nullptr);
    EXPECT_EQ(listener.lastResult->GetCode(), progress.GetResult()->GetCode());
}

TEST(CProgressTest, AListenerKeepsTheResultOfItsEventWhenTheWorkerReportsAgain)
{
    Listener listener;
    downloader::CInfo info;
    info.listener = &listener;
    downloader::CProgress progress(info);
    progress.GetResult()->Add(common::kConnectionFailed, L"Connection broken");
    progress.FireErrorEvent(kWorker, common::kConnectionFailed);
    const std::shared_ptr<common::CResult> first = listener.lastResult;

    common::CResult again;
    again.Add(common::kExcessiveRetries, L"Excessive number of retries");
    progress.GetResult()->Assign(again); // what the worker's thread does next

    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetCode(), common::kConnectionFailed);
    EXPECT_EQ(first->GetMessage(), L"Connection broken");
}

TEST(CProgressTest, AListenerThatThrowsIsCaughtAndLogged)
{
    LogCapture capture;
    Listener listener;
    listener.fail = true;
    downloader::CInfo info;
    info.listener = &listener;
    downloader::CProgress progress(info);

    for (const EventRow& row : EventRows())
    {
        SCOPED_TRACE(row.failureText);
        EXPECT_NO_THROW(row.fire(progress, kWorker));
        EXPECT_EQ(listener.calls.back(), row.listenerCall);
        EXPECT_TRUE(Contains(capture.Lines(), row.failureText));
    }
}

TEST(CProgressTest, ErrorAndForbiddenEventsLogTheWorkerAndTheCode)
{
    LogCapture capture;
    downloader::CProgress progress(downloader::CInfo{}); // no listener: nothing to call
    progress.FireErrorEvent(kWorker, -10606);
    progress.FireForbiddenEvent(kWorker);
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"FireErrorEvent: 0xABC0 Error: -10606\r\n",
                                                         "FireForbiddenEvent: 0xABC0 Error: -10609\r\n"}));
}
