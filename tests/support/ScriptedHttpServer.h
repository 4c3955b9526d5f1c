#pragma once

#include "tests/support/LoopbackAcceptor.h"

#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport
{

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct ReceivedRequest
{
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target without the query
    HeaderList headers;  // in order of arrival
    std::string body;    // read by Content-Length
    int onConnection = 0; // 1 for the first request its connection carried, 2 for the next...

    // Value of the first header with that name (case-insensitive); "" if none.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    // First byte of a "Range: bytes=a-..." header; -1 without one.
    int64_t RangeStart() const;
};

// What to answer to one request. Knobs that lie are marked so.
struct HttpReply
{
    int status = 200;
    std::string reason;      // empty: the usual reason phrase
    HeaderList headers;      // sent as given, after the status line
    std::string body;        // the whole file when ranges are on
    // On: a Range request gets 206 with the slice of body and its
    // Content-Range (416 when unsatisfiable); a request without Range gets the
    // status above. Off: Range is ignored.
    bool ranges = false;
    // Adds "Content-Length" of what is sent, unless headers already have one.
    // Off: no length; the connection closes after the body.
    bool contentLength = true;
    // Transfer-Encoding: chunked, one chunk per block, no Content-Length. A
    // cut-off leaves the chunk short or the last chunk missing.
    bool chunked = false;
    // Further Content-Length headers, each the length of what is sent plus
    // its offset (0: a copy of the true one). Beside chunked: these alone.
    std::vector<int64_t> extraLengths;
    std::chrono::milliseconds delay{0};  // before the status line
    // Sent as given before the status line: interim answers ("HTTP/1.1 103
    // Early Hints\r\n...\r\n\r\n"). A header drip drips them too.
    std::string interim;
    // Body in blocks of blockBytes (0: 64 KiB) with blockPause after each.
    std::size_t blockBytes = 0;
    std::chrono::milliseconds blockPause{0};
    // Non-zero: the status line and headers go one byte at a time, this far
    // apart, so that no receive time-out of the client ever runs out.
    std::chrono::milliseconds headerDrip{0};
    int64_t throttleBytesPerSecond = 0;  // body pace; 0 = as fast as possible
    int64_t cutAfterBytes = -1;          // close after this many body bytes; -1 = never
    int64_t stallAfterBytes = -1;        // stop sending (connection kept open until Stop) after this many body bytes
    // Lies.
    int64_t contentRangeStartShift = 0;       // added to the start written in Content-Range
    std::optional<std::string> contentRangeTotal;  // replaces the total in Content-Range (e.g. "*")
    bool rangeAnswersWithStatus = false;      // a Range request gets the status above and the slice, no Content-Range
    // With ranges on: a Range request whose If-Range is neither the ETag nor
    // the Last-Modified of headers gets the whole body with the status above
    // (the file changed). Off: If-Range is ignored.
    bool ifRange = false;
    // A kept-alive connection that goes bad between two requests.
    bool closeWithoutAnswer = false; // the request is read, then the connection closes
    std::string beforeStatusLine;    // stray bytes ahead of the status line
    std::string afterBody;           // stray bytes right behind the body (not chunked)
    bool closeAfterBody = false;     // closes after the body without announcing it

    // A file of body that honours ranges.
    static HttpReply File(std::string body, bool ranges = true);
    // A redirect (301, 302, 303, 307, 308) to location.
    static HttpReply Redirect(std::string location, int status = 302);
    // A bare status with a short body.
    static HttpReply Status(int status);
};

// A scripted HTTP/1.1 server on 127.0.0.1, any free port, one thread per
// connection, keep-alive. Paths without a script answer 404. Every public
// operation may be called from any thread while the server runs.
//
// Shutdown (Stop or the destructor): flag; wake the acceptor and every
// connection (socket shutdown, waits cut short); join all threads. Never
// waits for a delay, throttle or stall to run out.
class ScriptedHttpServer
{
public:
    using Handler = std::function<HttpReply(const ReceivedRequest&)>;

    ScriptedHttpServer();  // listening on return
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    uint16_t Port() const { return m_acceptor.Port(); }
    // "http://127.0.0.1:<port>" followed by path.
    std::string Url(const std::string& path) const;

    // Scripts match the path (target without query).
    void SetReply(const std::string& path, HttpReply reply);
    // Answers in turn; the last one repeats.
    void SetReplies(const std::string& path, std::vector<HttpReply> replies);
    void SetHandler(const std::string& path, Handler handler);

    std::vector<ReceivedRequest> Requests() const;
    std::size_t RequestCount() const;
    void ClearRequests();
    // Waits until at least count requests have arrived; false at the time-out.
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Requests being answered now (from the request's arrival until its
    // reply is sent); a handler's own request counts.
    int ActiveRequests() const { return m_activeRequests.load(); }

    void Stop();

private:
    void Serve(Poco::Net::StreamSocket& socket);
    // false when the connection is to close.
    bool Answer(Poco::Net::StreamSocket& socket, const ReceivedRequest& request);
    bool SendAll(Poco::Net::StreamSocket& socket, const char* data, std::size_t size);
    // Sleeps unless Stop comes first; false when stopped.
    bool Pause(std::chrono::milliseconds duration);
    HttpReply ReplyFor(const ReceivedRequest& request);

    std::atomic<bool> m_stopping{false}; // set under m_lock, so that Pause cannot miss it
    std::atomic<int> m_activeRequests{0};

    // Guarded by m_lock: m_scripts, m_requests.
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;  // new request, or stopping
    std::map<std::string, Handler> m_scripts;
    std::vector<ReceivedRequest> m_requests;

    LoopbackAcceptor m_acceptor; // last: its threads use everything above
};

} // namespace testsupport
