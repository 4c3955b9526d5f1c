#include "tests/support/FaultyHttpServer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>

namespace testsupport
{

namespace
{

// Length of the body a request would get without faults.
int64_t ExpectedBodyBytes(const ReceivedRequest& request, int64_t size, bool ranges)
{
    if (request.method == "HEAD")
        return 0;
    const std::string range = request.Header("Range");
    if (!ranges || range.empty())
        return size;
    int64_t first = 0, last = 0;
    const int fields = std::sscanf(range.c_str(), "bytes=%" SCNd64 "-%" SCNd64, &first, &last);
    if (fields < 1 || first >= size)
        return 0;
    if (fields < 2 || last >= size)
        last = size - 1;
    return std::max<int64_t>(0, last - first + 1);
}

} // namespace

std::string FaultProfile::Describe() const
{
    std::ostringstream text;
    text << (ranges ? "ranges" : "no-ranges") << (chunked ? " chunked" : "")
         << (closeDelimited ? " close-delimited" : "") << " cut=" << cutChance << " status=" << statusChance
         << (forbiddenToo ? "(403+503)" : "(503)") << " ignore-range=" << ignoreRangeChance << " delay=" << delayChance
         << "x" << maxDelay.count() << "ms pause=" << pauseChance << "x" << maxPause.count()
         << "ms slow=" << slowChance << "x" << slowBytesPerSecond << "B/s stale=" << staleChance
         << " close-after=" << closeAfterAnswers << " interim=" << interimChance
         << " doubled-length=" << doubledLengthChance << " conflicting-length=" << conflictingLengthChance
         << " slow-head=" << slowHeadChance << "x" << headerDrip.count() << "ms block=" << blockBytes
         << (validators ? " validators" : "");
    return text.str();
}

FaultyHttpServer::~FaultyHttpServer()
{
    // The handlers count into members that go before m_server does.
    m_server.Stop();
}

std::string FaultyHttpServer::Serve(const std::string& path, std::string content, const FaultProfile& profile,
                                    uint64_t seed)
{
    struct State
    {
        std::mutex lock;
        std::mt19937_64 random;
    };
    auto state = std::make_shared<State>();
    state->random.seed(seed);
    auto served = std::make_shared<File>();
    served->content = std::make_shared<const std::string>(std::move(content));
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_files[path] = served;
    }
    m_server.SetHandler(path, [this, state, served, profile](const ReceivedRequest& request) {
        std::shared_ptr<const std::string> file;
        int version = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            file = served->content;
            version = served->version;
        }
        std::mt19937_64 random;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            random.seed(state->random());
        }
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        FaultCounts counted;
        counted.requests = 1;

        HttpReply reply;
        if (chance(random) < profile.statusChance)
        {
            reply = HttpReply::Status(profile.forbiddenToo && chance(random) < 0.5 ? 403 : 503);
            counted.statuses = 1;
        }
        else
        {
            reply = HttpReply::File(*file, profile.ranges);
            reply.chunked = profile.chunked;
            reply.contentLength = !profile.closeDelimited;
            reply.blockBytes = profile.blockBytes;
            if (profile.validators)
            {
                reply.headers.emplace_back("ETag", "\"v" + std::to_string(version) + "\"");
                reply.headers.emplace_back("Last-Modified",
                                           "Mon, 0" + std::to_string(version % 10) + " Jan 2024 00:00:00 GMT");
                reply.ifRange = true;
            }
            const bool hasRange = !request.Header("Range").empty();
            if (profile.ranges && hasRange && chance(random) < profile.ignoreRangeChance)
            {
                reply.ranges = false;
                counted.ignoredRanges = 1;
            }
            const int64_t expected = ExpectedBodyBytes(request, static_cast<int64_t>(file->size()), reply.ranges);
            // A 200 without length or chunks ends where the connection does:
            // a cut there would be a lie, not a fault.
            const bool lengthKnown = reply.chunked || !profile.closeDelimited || (reply.ranges && hasRange);
            if (lengthKnown && expected > 0 && chance(random) < profile.cutChance)
            {
                // A chunked body may lose just its last chunk.
                reply.cutAfterBytes =
                    std::uniform_int_distribution<int64_t>(0, reply.chunked ? expected : expected - 1)(random);
                counted.cuts = 1;
            }
            if (profile.slowBytesPerSecond > 0 && chance(random) < profile.slowChance)
            {
                reply.throttleBytesPerSecond = profile.slowBytesPerSecond;
                counted.slowed = 1;
            }
            else if (profile.maxPause.count() > 0 && chance(random) < profile.pauseChance)
            {
                reply.blockPause = std::chrono::milliseconds(
                    std::uniform_int_distribution<int64_t>(1, profile.maxPause.count())(random));
                counted.pauses = 1;
            }
        }
        if (chance(random) < profile.staleChance)
        {
            // Where a kind would be a real failure (on a new connection, or
            // bytes a body without a length would take in), the close instead.
            const bool reused = request.onConnection > 1;
            switch (std::uniform_int_distribution<int>(0, 3)(random))
            {
            case 1:
                if (!reply.chunked && reply.contentLength)
                    reply.afterBody = "X";
                break;
            case 2:
                reply.closeWithoutAnswer = reused;
                break;
            case 3:
                reply.beforeStatusLine = reused ? "X" : "";
                break;
            default:
                break;
            }
            reply.closeAfterBody =
                !reply.closeWithoutAnswer && reply.afterBody.empty() && reply.beforeStatusLine.empty();
            counted.stale = 1;
        }
        if (profile.closeAfterAnswers > 0 && request.onConnection >= profile.closeAfterAnswers)
        {
            reply.closeAfterBody = true;
            counted.stale = 1;
        }
        if (chance(random) < profile.interimChance)
        {
            for (int n = std::uniform_int_distribution<int>(1, 3)(random); n > 0; --n)
                reply.interim += chance(random) < 0.5 ? "HTTP/1.1 100 Continue\r\n\r\n"
                                                      : "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; "
                                                        "rel=preload\r\n\r\n";
            counted.interims = 1;
        }
        // Beside chunked any length is ignored, so only a counted body can
        // have conflicting ones.
        if (reply.contentLength && !reply.chunked && chance(random) < profile.conflictingLengthChance)
        {
            // Off by up to a block either way; below zero for an empty body.
            int64_t offset = 0;
            while (offset == 0)
                offset = std::uniform_int_distribution<int64_t>(-8192, 8192)(random);
            reply.extraLengths = {0, offset};
            counted.conflictingLengths = 1;
        }
        else if ((reply.chunked || reply.contentLength) && chance(random) < profile.doubledLengthChance)
        {
            // Beside chunked: one that is off, as it is ignored.
            reply.extraLengths = {reply.chunked ? -1 : 0};
            counted.doubledLengths = 1;
        }
        if (profile.headerDrip.count() > 0 && chance(random) < profile.slowHeadChance)
        {
            reply.headerDrip = profile.headerDrip;
            counted.slowHeads = 1;
        }
        if (profile.maxDelay.count() > 0 && chance(random) < profile.delayChance)
        {
            reply.delay = std::chrono::milliseconds(
                std::uniform_int_distribution<int64_t>(1, profile.maxDelay.count())(random));
            counted.delays = 1;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_counts.requests += counted.requests;
        m_counts.cuts += counted.cuts;
        m_counts.statuses += counted.statuses;
        m_counts.ignoredRanges += counted.ignoredRanges;
        m_counts.delays += counted.delays;
        m_counts.pauses += counted.pauses;
        m_counts.slowed += counted.slowed;
        m_counts.stale += counted.stale;
        m_counts.interims += counted.interims;
        m_counts.doubledLengths += counted.doubledLengths;
        m_counts.conflictingLengths += counted.conflictingLengths;
        m_counts.slowHeads += counted.slowHeads;
        return reply;
    });
    return m_server.Url(path);
}

void FaultyHttpServer::Change(const std::string& path, std::string content)
{
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_files.find(path);
    if (found == m_files.end())
        return;
    found->second->content = std::make_shared<const std::string>(std::move(content));
    ++found->second->version;
    ++m_counts.changes;
}

void FaultyHttpServer::Forget(const std::string& path)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_files.erase(path);
    }
    m_server.SetHandler(path, ScriptedHttpServer::Handler());
    m_server.ClearRequests();
}

FaultCounts FaultyHttpServer::Counts() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_counts;
}

} // namespace testsupport
