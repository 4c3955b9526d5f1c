#pragma once

#include "tests/support/ScriptedHttpServer.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport
{

// How one file is served and how often each fault strikes a request (chances
// 0..1, drawn per request). Every fault is truthful: what is sent is always
// the file's own bytes at the offsets the headers state, so a client that
// ends with a wrong file has no one to blame but itself.
struct FaultProfile
{
    bool ranges = true;          // off: every answer is 200 with the whole file
    bool chunked = false;        // bodies chunked instead of Content-Length
    bool closeDelimited = false; // no length at all: the body ends with the connection
    double cutChance = 0;        // close part-way through the body (never where nothing tells the length)
    double statusChance = 0;     // answer 503 (or 403 when forbiddenToo) instead
    bool forbiddenToo = false;
    double ignoreRangeChance = 0; // 200 with the whole file to a Range request
    double delayChance = 0;
    std::chrono::milliseconds maxDelay{0}; // before the status line
    double pauseChance = 0;
    std::chrono::milliseconds maxPause{0}; // between blocks of the body
    // A slow connection: its body goes at slowBytesPerSecond (and without
    // pauses), so that one worker falls behind the others.
    double slowChance = 0;
    int64_t slowBytesPerSecond = 0;
    std::size_t blockBytes = 0;            // 0: the scripted server's default
    // The connection goes bad for its next request: closed after the body,
    // a stray byte behind it, or (on a kept-alive connection) closed on the
    // request or a stray byte ahead of the answer. A client replaces such a
    // connection without a failed attempt.
    double staleChance = 0;
    // A kept-alive connection closes after this many answers, without saying
    // so (0: never).
    int closeAfterAnswers = 0;
    // One to three interim answers (1xx) ahead of the answer.
    double interimChance = 0;
    // The length said twice, or beside chunked: the same body, framed by
    // the rules (equal values count as one; chunked wins).
    double doubledLengthChance = 0;
    // Two different lengths (or a negative one): a malformed answer, which
    // the client must refuse, never read as some length.
    double conflictingLengthChance = 0;
    // The head one byte every headerDrip, far longer in all than any time-out
    // a client should wait for it.
    double slowHeadChance = 0;
    std::chrono::milliseconds headerDrip{0};
    // A strong ETag and a Last-Modified date per version of the file, and
    // If-Range honoured (a 200 with the whole current file when it names
    // another version).
    bool validators = false;

    // Only delays, pauses, stale connections, interim answers and doubled
    // lengths: nothing the client has to retry.
    bool Calm() const
    {
        return cutChance == 0 && statusChance == 0 && ignoreRangeChance == 0 && conflictingLengthChance == 0 &&
               slowHeadChance == 0;
    }
    std::string Describe() const;
};

// Per-request fault counts, for the summary.
struct FaultCounts
{
    int64_t requests = 0;
    int64_t cuts = 0;
    int64_t statuses = 0;
    int64_t ignoredRanges = 0;
    int64_t delays = 0;
    int64_t pauses = 0;
    int64_t slowed = 0;
    int64_t stale = 0;
    int64_t interims = 0;
    int64_t doubledLengths = 0;
    int64_t conflictingLengths = 0;
    int64_t slowHeads = 0;
    int64_t changes = 0; // files replaced by another version
};

// Serves files over a ScriptedHttpServer with faults chosen per request by a
// generator seeded per file: the n-th request to a path meets the n-th draw,
// so a seed replays the same faults as far as the order of requests allows.
// May be used from any thread.
class FaultyHttpServer
{
public:
    FaultyHttpServer() = default; // listening on return
    ~FaultyHttpServer();
    FaultyHttpServer(const FaultyHttpServer&) = delete;
    FaultyHttpServer& operator=(const FaultyHttpServer&) = delete;

    // Serves content at path (replacing what was there); returns its URL.
    std::string Serve(const std::string& path, std::string content, const FaultProfile& profile, uint64_t seed);
    // From now on serves content (of any size) at path as a new version of
    // the file, with a new ETag and Last-Modified when the profile sends
    // them. Answers under way keep the bytes they began with.
    void Change(const std::string& path, std::string content);
    // Stops serving path (404 from then on) and frees its content.
    void Forget(const std::string& path);

    FaultCounts Counts() const;
    // The requests since the last Forget, to every path.
    std::vector<ReceivedRequest> Requests() const { return m_server.Requests(); }

private:
    ScriptedHttpServer m_server;
    struct File
    {
        std::shared_ptr<const std::string> content;
        int version = 1;
    };
    mutable std::mutex m_lock;
    FaultCounts m_counts;                                 // guarded by m_lock
    std::map<std::string, std::shared_ptr<File>> m_files; // guarded by m_lock
};

} // namespace testsupport
