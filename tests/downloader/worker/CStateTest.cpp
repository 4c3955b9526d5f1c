#include "downloader/worker/CState.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

using downloader::CChangeStateRequest;
using downloader::CState;

namespace
{

CChangeStateRequest::Kind KindOf(const CState::RequestPtr& request)
{
    EXPECT_NE(request, nullptr);
    return request ? request->GetKind() : static_cast<CChangeStateRequest::Kind>(-1);
}

} // namespace

TEST(CStateTest, PopsInPostingOrderAndStartCarriesAPrivateCopy)
{
    CState state;
    downloader::CInfo info;
    info.SetUrl(L"http://example.test/a");
    state.PostStop();
    state.PostStart(info);
    state.PostStop();
    state.PostAbort();
    info.SetUrl(L"changed");

    EXPECT_EQ(KindOf(state.Pop()), CChangeStateRequest::Stop);
    auto start = state.Pop();
    ASSERT_EQ(KindOf(start), CChangeStateRequest::Start);
    ASSERT_NE(start->GetInfo(), nullptr);
    EXPECT_EQ(start->GetInfo()->GetUrl(), L"http://example.test/a");
    EXPECT_EQ(KindOf(state.TryPop(0)), CChangeStateRequest::Stop);
    EXPECT_EQ(KindOf(state.TryPop(-1)), CChangeStateRequest::Abort);
    EXPECT_EQ(state.TryPop(0), nullptr);
}

TEST(CStateTest, PopWaitsForAPostAndWaitUntilReadySeesTheConsumer)
{
    CState state;
    auto consumer = std::async(std::launch::async, [&] { return state.Pop(); });
    state.WaitUntilReady(); // returns only once the consumer is inside Pop
    EXPECT_EQ(consumer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    state.PostAbort();
    EXPECT_EQ(KindOf(consumer.get()), CChangeStateRequest::Abort);
}

TEST(CStateTest, TryPopWithATimeOutTakesARequestPostedMeanwhile)
{
    CState state;
    auto consumer = std::async(std::launch::async, [&] { return state.TryPop(10000); });
    state.PostStop();
    EXPECT_EQ(KindOf(consumer.get()), CChangeStateRequest::Stop);
    EXPECT_EQ(state.TryPop(20), nullptr); // times out empty
}

// The transfer loop polls between reads; a poll that waited even one
// millisecond would cap every connection. 20000 polls that each slept 1 ms
// would take 20 s.
TEST(CStateTest, PollOfAnEmptyQueueReturnsAtOnce)
{
    CState state;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i)
    {
        ASSERT_EQ(state.TryPop(0), nullptr);
        ASSERT_EQ(state.TryPop(-1), nullptr);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
}

TEST(CStateTest, PostQuitReturnsTrueOnceTheWorkerDropsTheRequest)
{
    CState state;
    std::thread worker([&] {
        while (true)
        {
            auto request = state.Pop();
            if (request->GetKind() == CChangeStateRequest::Quit)
                break;
        }
        state.Close();
    });
    state.WaitUntilReady();
    state.PostStop();
    EXPECT_TRUE(state.PostQuit());
    worker.join();
    EXPECT_TRUE(state.PostQuit()) << "after Close";
    EXPECT_EQ(state.TryPop(0), nullptr) << "nothing queued after Close";
}

TEST(CStateTest, PostQuitWaitsUntilTheRequestIsDroppedOrTimesOut)
{
    CState state;
    EXPECT_FALSE(state.PostQuit(20)) << "no consumer";
    EXPECT_EQ(KindOf(state.TryPop(0)), CChangeStateRequest::Quit);

    auto sender = std::async(std::launch::async, [&] { return state.PostQuit(10000); });
    auto quit = state.TryPop(10000);
    ASSERT_EQ(KindOf(quit), CChangeStateRequest::Quit);
    // Still held by the consumer, so the sender cannot have been released.
    EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    quit.reset();
    EXPECT_TRUE(sender.get());
}

TEST(CStateTest, CloseReleasesASenderWhoseQuitIsStillQueued)
{
    CState state;
    auto sender = std::async(std::launch::async, [&] { return state.PostQuit(10000); });
    state.Close(); // before or after the Quit is queued: either way the sender returns true
    EXPECT_TRUE(sender.get());
    EXPECT_EQ(state.TryPop(0), nullptr);
}

TEST(CStateTest, ProducersOnSeveralThreadsKeepTheirOwnOrder)
{
    CState state;
    constexpr int kProducers = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
    {
        producers.emplace_back([&state, p] {
            for (int i = 0; i < kEach; ++i)
            {
                downloader::CInfo info;
                info.SetUrl(std::to_wstring(p) + L"/" + std::to_wstring(i));
                state.PostStart(info);
            }
        });
    }
    std::vector<int> next(kProducers, 0);
    for (int n = 0; n < kProducers * kEach; ++n)
    {
        auto request = state.Pop();
        const std::wstring url = request->GetInfo()->GetUrl();
        const int p = std::stoi(url.substr(0, url.find(L'/')));
        const int i = std::stoi(url.substr(url.find(L'/') + 1));
        EXPECT_EQ(i, next[p]++);
    }
    for (auto& producer : producers)
        producer.join();
    EXPECT_EQ(state.TryPop(-1), nullptr);
}
