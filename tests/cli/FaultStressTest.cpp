// Runs pelorin-get against a server that fails truthfully at random (cut
// connections, delays, 403/503, ignored ranges, the file replaced by another
// version of the same size, kept-alive connections that close or carry stray
// bytes, interim 1xx answers, doubled or conflicting lengths, heads that drip
// in far beyond the time-out), kills and resumes it, and checks that every run
// ends with the exact file (one whole version of it) or with an error and no
// file. Some downloads are large and have slow connections, so that workers
// take over from them (splits), killed and resumed as the rest.
//
// A second test fetches lists of small and empty files from a healthy server
// (-i LIST, many jobs, 1 to 10 parts, all in one process): every one must
// arrive.
//
// PELORIN_STRESS_SECONDS   how long to start new downloads (default: 25, 40
//                          under AddressSanitizer, 30 under ThreadSanitizer;
//                          CI asks for 100)
// PELORIN_STRESS_SEED      replays a whole run
// PELORIN_STRESS_DOWNLOAD_SEED  repeats one download's scenario for the whole time
// PELORIN_STRESS_LIST_DOWNLOADS  how many list downloads at least (default:
//                          1000, 300 under a sanitizer)
// PELORIN_STRESS_LIST_SEED  repeats one list's scenario
#include "tests/support/FaultyHttpServer.h"
#include "tests/support/TempDir.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

#if defined(__SANITIZE_THREAD__)
#define PELORIN_STRESS_THREAD_SANITIZER 1
#elif defined(__SANITIZE_ADDRESS__)
#define PELORIN_STRESS_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELORIN_STRESS_THREAD_SANITIZER 1
#elif __has_feature(address_sanitizer)
#define PELORIN_STRESS_ADDRESS_SANITIZER 1
#endif
#endif

namespace
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(PELORIN_STRESS_THREAD_SANITIZER)
constexpr int DefaultSeconds = 30;
constexpr auto RunBound = 90s;
constexpr int DefaultListDownloads = 300;
#elif defined(PELORIN_STRESS_ADDRESS_SANITIZER)
constexpr int DefaultSeconds = 40;
constexpr auto RunBound = 60s;
constexpr int DefaultListDownloads = 300;
#else
constexpr int DefaultSeconds = 25;
constexpr auto RunBound = 30s;
constexpr int DefaultListDownloads = 1000;
#endif

// The tool's network time-out; delays past it are faults, below it are not.
constexpr int TimeoutMs = 2000;
const std::string FileName = "payload.bin";

std::optional<uint64_t> EnvNumber(const char* name)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

struct Interrupt
{
    int afterMs;
    int signal; // SIGKILL, or SIGINT for an orderly stop
};

struct Scenario
{
    uint64_t seed = 0;
    int64_t size = 0;
    int parts = 1;
    int retries = 0;
    int retryWaitMs = 0;
    testsupport::FaultProfile faults;
    std::vector<Interrupt> interrupts; // each run but the last is stopped so; the next one resumes
    // When the server replaces the file by another version of the same size,
    // after the first run began; -1 never. Only with validators.
    int changeAtMs = -1;
    int limitKilobytes = 0; // --limit; 0 none
    // --min-split: mostly low, so that small files still split.
    int64_t minSplit = 1;
    // Further sources of the same file (--mirror), each with faults of its own.
    int mirrors = 0;

    // The segments the download starts with.
    int64_t Segments() const
    {
        const int64_t segments = std::min<int64_t>(parts, std::max<int64_t>(size, 1));
        return segments > 1 ? std::clamp<int64_t>(size / minSplit, 1, segments) : segments;
    }

    // Nothing but delays shorter than the time-out: the download must succeed.
    bool Calm() const { return faults.Calm() && faults.maxDelay.count() < TimeoutMs; }
    // Rare transient faults and enough retries: most downloads should succeed.
    bool Recoverable() const
    {
        return !Calm() && !faults.forbiddenToo && retries >= 3 && faults.cutChance <= 0.1 &&
               faults.statusChance <= 0.05 && faults.ignoreRangeChance <= 0.1 && faults.maxDelay.count() < TimeoutMs;
    }

    std::string Describe() const
    {
        std::ostringstream text;
        text << "size=" << size << " parts=" << parts << " min-split=" << minSplit << " retries=" << retries << " retry-wait=" << retryWaitMs
             << "ms faults={" << faults.Describe() << "} interrupts={";
        for (const Interrupt& interrupt : interrupts)
            text << (interrupt.signal == SIGKILL ? "KILL@" : "INT@") << interrupt.afterMs << "ms ";
        text << "}";
        if (changeAtMs >= 0)
            text << " change@" << changeAtMs << "ms";
        if (limitKilobytes > 0)
            text << " limit=" << limitKilobytes << "KB/s";
        if (mirrors > 0)
            text << " mirrors=" << mirrors;
        return text.str();
    }
};

Scenario Draw(uint64_t seed)
{
    std::mt19937_64 random(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(random) < p; };
    auto between = [&](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random); };
    auto fraction = [&](double high) { return std::uniform_real_distribution<double>(0.0, high)(random); };

    Scenario s;
    s.seed = seed;
    static const int64_t edges[] = {0, 1, 2, 8191, 8192, 8193, 65535, 65536, 65537, 1 << 20, (1 << 20) + 1, 3 << 20};
    // Large enough that a segment of a slow connection keeps 2 MiB or more
    // when the fast ones are done (a split before its speed is known needs
    // that much).
    const bool splits = chance(0.15);
    if (splits)
        s.size = between(6 << 20, 10 << 20);
    else if (chance(0.25))
        s.size = edges[between(0, std::size(edges) - 1)];
    else if (chance(0.6))
        s.size = between(0, 256 * 1024);
    else
        s.size = between(0, 3 << 20);
    s.parts = splits ? static_cast<int>(between(2, 3)) : chance(0.2) ? 1 : static_cast<int>(between(1, 16));
    static const int retries[] = {0, 1, 2, 3, 5, 8};
    s.retries = retries[between(0, std::size(retries) - 1)];
    s.retryWaitMs = chance(0.5) ? 0 : static_cast<int>(between(1, 50));

    testsupport::FaultProfile& f = s.faults;
    f.ranges = !chance(0.2);
    f.chunked = chance(0.2);
    f.closeDelimited = !f.chunked && chance(0.15);
    switch (between(0, 2))
    {
    case 0: // calm
        break;
    case 1: // light
        f.cutChance = fraction(0.1);
        f.statusChance = fraction(0.05);
        f.ignoreRangeChance = f.ranges ? fraction(0.1) : 0;
        break;
    default: // heavy
        f.conflictingLengthChance = chance(0.3) ? fraction(0.1) : 0;
        if (chance(0.2))
        {
            // Each byte well within the time-out, the whole head far beyond it.
            f.slowHeadChance = fraction(0.1);
            f.headerDrip = std::chrono::milliseconds(between(TimeoutMs / 20, TimeoutMs / 4));
        }
        f.cutChance = fraction(0.4);
        f.statusChance = fraction(0.3);
        f.forbiddenToo = chance(0.5);
        f.ignoreRangeChance = f.ranges ? fraction(0.3) : 0;
        break;
    }
    f.delayChance = fraction(0.3);
    f.maxDelay = std::chrono::milliseconds(chance(0.05) ? TimeoutMs + 500 : between(1, 300));
    f.pauseChance = fraction(0.3);
    f.staleChance = chance(0.5) ? fraction(0.5) : 0;
    f.closeAfterAnswers = chance(0.3) ? static_cast<int>(between(1, 4)) : 0;
    f.interimChance = chance(0.3) ? fraction(0.5) : 0;
    f.doubledLengthChance = chance(0.3) ? fraction(0.5) : 0;
    f.maxPause = std::chrono::milliseconds(between(1, 20));
    // At most about 64 blocks in a whole body, so pauses stay bounded.
    static const std::size_t blocks[] = {0, 4096, 16384, 65536};
    f.blockBytes = std::max<std::size_t>(blocks[between(0, std::size(blocks) - 1)], s.size / 64);
    if (splits)
    {
        f.slowChance = 0.2 + fraction(0.4);
        // The whole file at this pace takes 2 to 4 s, far within a run's bound.
        f.slowBytesPerSecond = between(s.size / 4, s.size / 2);
    }

    if (chance(0.35))
        for (int64_t n = between(1, 3); n > 0; --n)
            s.interrupts.push_back({static_cast<int>(chance(0.3) ? between(0, 100) : between(0, 1500)),
                                    chance(0.2) ? SIGINT : SIGKILL});
    f.validators = chance(0.5);
    if (f.validators && chance(0.5))
        s.changeAtMs = static_cast<int>(chance(0.3) ? between(0, 100) : between(0, 1500));
    // Limited downloads pause between reads; a quarter to one second of
    // the whole file at the limit keeps the stress time for the others.
    if (chance(0.2))
        s.limitKilobytes = static_cast<int>(std::max<int64_t>(64, s.size / 1024 * 4 / between(1, 4)));
    s.minSplit = chance(0.5) ? 1 : chance(0.5) ? between(1, 256 * 1024) : 1 << 20;
    s.mirrors = chance(0.3) ? static_cast<int>(between(1, 2)) : 0;
    return s;
}

std::string Content(uint64_t seed, int64_t size)
{
    std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ULL);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 8)
    {
        const uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, bytes.size() - i));
    }
    return bytes;
}

using testsupport::ReadFile;

// One list of files served healthily: only the framing varies between files,
// and a rare short pause, as any server's.
struct ListScenario
{
    uint64_t seed = 0;
    int jobs = 1;
    int parts = 1;
    int64_t minSplit = 1;   // --min-split
    int maxPerServer = 0;   // --max-per-server; 0 the default
    std::vector<int64_t> sizes;
    std::vector<testsupport::FaultProfile> profiles;

    std::string Describe() const
    {
        int64_t empty = 0;
        int64_t bytes = 0;
        for (const int64_t size : sizes)
        {
            empty += size == 0;
            bytes += size;
        }
        std::ostringstream text;
        text << sizes.size() << " files (" << empty << " empty, " << bytes << " bytes) jobs=" << jobs
             << " parts=" << parts << " min-split=" << minSplit << " max-per-server=" << maxPerServer;
        return text.str();
    }
};

ListScenario DrawList(uint64_t seed)
{
    std::mt19937_64 random(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(random) < p; };
    auto between = [&](int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random); };

    ListScenario s;
    s.seed = seed;
    s.jobs = static_cast<int>(between(1, 16));
    s.parts = static_cast<int>(between(1, 10));
    static const int64_t edges[] = {0, 1, 2, 8191, 8192, 8193, 16384, 65535, 65536, 65537};
    for (int64_t n = between(5, 60); n > 0; --n)
    {
        s.sizes.push_back(chance(0.2)   ? 0
                          : chance(0.3) ? edges[between(0, std::size(edges) - 1)]
                          : chance(0.9) ? between(1, 128 * 1024)
                                        : between(128 * 1024, 1 << 20));
        testsupport::FaultProfile f;
        f.ranges = !chance(0.1);
        f.chunked = chance(0.15);
        f.closeDelimited = !f.chunked && chance(0.1);
        f.validators = chance(0.5);
        f.pauseChance = chance(0.1) ? 0.05 : 0;
        f.maxPause = 2ms;
        s.profiles.push_back(f);
    }
    // Files split or whole; connections kept and shared, or few for many jobs.
    s.minSplit = chance(0.5) ? 1 : chance(0.5) ? between(1, 64 * 1024) : 1 << 20;
    s.maxPerServer = chance(0.5) ? 0 : static_cast<int>(between(1, 8));
    return s;
}


struct ToolRun
{
    int exitCode = -1;   // when it exited
    int killedBy = 0;    // the signal that ended it, if one did
    bool signalled = false; // we sent the interrupt
    bool hung = false;
    double seconds = 0;
    std::string out;
    std::string err;
};

// Runs pelorin-get with its outputs in files under logs; sends the interrupt
// when due and kills it for good at RunBound.
ToolRun RunTool(const std::vector<std::string>& args, const fs::path& logs, const Interrupt* interrupt)
{
    const std::string outPath = (logs / "out").string(), errPath = (logs / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{PELORIN_GET_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    ToolRun run;
    pid_t pid = 0;
    const auto started = Clock::now();
    const int spawned = posix_spawn(&pid, PELORIN_GET_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
    {
        run.err = "posix_spawn failed: " + std::string(std::strerror(spawned));
        return run;
    }
    int status = 0;
    for (;;)
    {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
        const auto elapsed = Clock::now() - started;
        if (interrupt && !run.signalled && elapsed >= std::chrono::milliseconds(interrupt->afterMs))
        {
            ::kill(pid, interrupt->signal);
            run.signalled = true;
        }
        if (elapsed >= RunBound)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            run.hung = true;
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.killedBy = WTERMSIG(status);
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

std::string SanitizerReport(const std::string& err)
{
    for (const char* mark : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "ERROR: ThreadSanitizer"})
    {
        const std::size_t at = err.find(mark);
        if (at != std::string::npos)
            return err.substr(at, 1500);
    }
    return {};
}

// Files in folder other than the final one and the resume files.
std::vector<std::string> Strays(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
    {
        const std::string name = entry.path().filename().string();
        if (name != FileName && name.rfind(FileName + ".kx", 0) != 0)
            names.push_back(name);
    }
    return names;
}

std::string DescribeFile(const fs::path& path, const std::string& expected)
{
    const std::string actual = ReadFile(path);
    std::size_t first = 0;
    while (first < std::min(actual.size(), expected.size()) && actual[first] == expected[first])
        ++first;
    std::ostringstream text;
    text << "wrong bytes at the final name: " << actual.size() << " bytes, expected " << expected.size()
         << ", first difference at byte " << first;
    return text.str();
}

struct Tally
{
    int downloads = 0;
    int runs = 0;
    int interrupted = 0;
    int resumes = 0;
    int succeeded = 0;
    int failedCleanly = 0;
    int faults = 0;
    int recoverable = 0;
    int recoverableSucceeded = 0;
    int changed = 0;         // downloads whose file was replaced while runs went on
    int endedWithNewer = 0;  // of those, ended with the new version
    int split = 0;           // downloads in which a worker took over from another
    int splitCompared = 0;   // of those, ended with the file, its bytes compared
    int mirrored = 0;        // downloads with further sources
};

// Whether a request asked for a range starting where a split starts one: on a
// 4 KiB boundary that is no segment's start. (A retry starts 1000 bytes before
// where the last attempt's writes reached, hardly ever such a boundary.)
bool TookOver(const std::vector<testsupport::ReceivedRequest>& requests, const Scenario& s)
{
    const int64_t parts = s.Segments();
    const int64_t chunk = s.size / parts;
    return std::any_of(requests.begin(), requests.end(), [&](const testsupport::ReceivedRequest& request) {
        const int64_t first = request.RangeStart();
        return first > 0 && first % 4096 == 0 && (chunk == 0 || first % chunk != 0 || first / chunk >= parts);
    });
}

// Replaces the served file at a moment after construction, unless destroyed
// first. Changed() tells whether it has happened.
class ContentChanger
{
public:
    // paths: every source of the file, changed one right after the other.
    ContentChanger(testsupport::FaultyHttpServer& server, std::vector<std::string> paths, std::string content,
                   int afterMs)
    {
        if (afterMs < 0)
            return;
        m_thread = std::thread([this, &server, paths = std::move(paths), content = std::move(content), afterMs]() {
            std::unique_lock<std::mutex> guard(m_lock);
            if (m_wake.wait_for(guard, std::chrono::milliseconds(afterMs), [this] { return m_cancelled; }))
                return;
            for (const std::string& path : paths)
                server.Change(path, content);
            m_changed = true;
        });
    }
    ~ContentChanger()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_cancelled = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Changed() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_changed;
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_cancelled = false; // guarded by m_lock
    bool m_changed = false;   // guarded by m_lock
    std::thread m_thread;
};

class StressRun
{
public:
    StressRun(uint64_t masterSeed) : m_masterSeed(masterSeed) {}

    // One download: runs, interrupted as the scenario says, then one to the
    // end. Then counts it as split when the server saw a takeover.
    void Download(testsupport::FaultyHttpServer& server, int index, const Scenario& s)
    {
        m_compared = false;
        RunAll(server, index, s);
        if (TookOver(server.Requests(), s))
        {
            ++m_tally.split;
            if (m_compared)
                ++m_tally.splitCompared;
        }
    }

    const Tally& Counts() const { return m_tally; }

private:
    void RunAll(testsupport::FaultyHttpServer& server, int index, const Scenario& s)
    {
        ++m_tally.downloads;
        if (s.mirrors > 0)
            ++m_tally.mirrored;
        const std::string oldContent = Content(s.seed, s.size);
        const std::string newContent = Content(s.seed ^ 0x5bd1e995, s.size);
        const std::string path = "/" + std::to_string(index) + "/" + FileName;
        const std::string url = server.Serve(path, oldContent, s.faults, s.seed);
        testsupport::TempDir out, logs;
        const fs::path final = out / FileName;
        std::vector<std::string> args = {url,
                                         "--dir=" + out.Path().string(),
                                         "--parts=" + std::to_string(s.parts),
                                         "--min-split=" + std::to_string(s.minSplit),
                                         "--retries=" + std::to_string(s.retries),
                                         "--retry-wait=" + std::to_string(s.retryWaitMs),
                                         "--timeout=" + std::to_string(TimeoutMs),
                                         "--json",
                                         "--quiet"};
        if (s.limitKilobytes > 0)
            args.push_back("--limit=" + std::to_string(s.limitKilobytes));
        std::vector<std::string> paths = {path};
        for (int mirror = 1; mirror <= s.mirrors; ++mirror)
        {
            paths.push_back("/" + std::to_string(index) + "/m" + std::to_string(mirror) + "/" + FileName);
            args.push_back("--mirror=" + server.Serve(paths.back(), oldContent, s.faults, s.seed + mirror));
        }
        auto fault = [&](int run, const ToolRun& result, const std::string& symptom) {
            ++m_tally.faults;
            if (m_tally.faults > 25)
                return;
            // A sanitizer report is read from its start; the tool's own words by their end.
            const std::size_t report = result.err.find("WARNING: ");
            std::string err = report != std::string::npos ? result.err.substr(report, 12000)
                              : result.err.size() > 600 ? "..." + result.err.substr(result.err.size() - 600)
                                                        : result.err;
            ADD_FAILURE() << "FAULT (master seed " << m_masterSeed << ", download #" << index << ", run " << run
                          << ") replay: PELORIN_STRESS_DOWNLOAD_SEED=" << s.seed << "\n  scenario: " << s.Describe()
                          << "\n  symptom: " << symptom << "\n  exit " << result.exitCode << " signal "
                          << result.killedBy << " after " << result.seconds << " s; stdout: " << result.out
                          << "  stderr: " << err;
        };

        ContentChanger changer(server, paths, newContent, s.changeAtMs);
        bool changeSeen = false;
        for (std::size_t run = 0;; ++run)
        {
            const Interrupt* interrupt = run < s.interrupts.size() ? &s.interrupts[run] : nullptr;
            ++m_tally.runs;
            if (run > 0)
                ++m_tally.resumes;
            // A run that began after the change must end with the new version;
            // one during it with either, never a mix.
            const bool changedBefore = changer.Changed();
            const ToolRun result = RunTool(args, logs.Path(), interrupt);
            if (changer.Changed() && !changeSeen)
            {
                changeSeen = true;
                ++m_tally.changed;
            }
            const std::string sanitizer = SanitizerReport(result.err);
            if (!sanitizer.empty())
                return fault(run, result, "sanitizer report:\n" + sanitizer);
            if (result.hung)
                return fault(run, result, "still running after the hard bound (hang)");
            std::string content = changedBefore ? newContent : oldContent;
            if (fs::exists(final))
            {
                const std::string saved = ReadFile(final);
                if (!changedBefore && changer.Changed() && saved == newContent)
                    content = newContent;
                if (saved != content)
                    return fault(run, result,
                                 DescribeFile(final, content) +
                                     (changedBefore ? " (the file changed before this run)"
                                                    : changer.Changed() ? " (nor the new version, served meanwhile)"
                                                                        : ""));
                if (changeSeen && content == newContent)
                    ++m_tally.endedWithNewer;
                m_compared = true;
            }
            const std::vector<std::string> strays = Strays(out.Path());
            if (!strays.empty())
                return fault(run, result, "unexpected file " + strays.front());

            const bool stopped = result.signalled && (result.killedBy == interrupt->signal ||
                                                     (interrupt->signal == SIGINT && result.exitCode == 1));
            if (stopped)
            {
                ++m_tally.interrupted;
                if (result.exitCode == 1 && fs::exists(final))
                    return fault(run, result, "interrupted with exit 1, yet the file is there");
                if (!fs::exists(final))
                    continue;
                // Killed right after it finished: the file was checked above.
                ++m_tally.succeeded;
                return;
            }
            if (result.killedBy != 0)
                return fault(run, result, "died of signal " + std::to_string(result.killedBy));
            if (s.Recoverable())
                ++m_tally.recoverable;
            if (result.exitCode == 0)
            {
                if (!fs::exists(final))
                    return fault(run, result, "exit 0 without the file");
                std::string reported;
                try
                {
                    auto json = Poco::JSON::Parser().parse(result.out).extract<Poco::JSON::Object::Ptr>();
                    reported = json->getValue<std::string>("path");
                }
                catch (const Poco::Exception& e)
                {
                    return fault(run, result, "exit 0 with unreadable JSON: " + e.displayText());
                }
                if (reported != final.string())
                    return fault(run, result, "exit 0 reporting path " + reported);
                if (std::distance(fs::directory_iterator(out.Path()), fs::directory_iterator()) != 1)
                    return fault(run, result, "resume files left after success");
                ++m_tally.succeeded;
                if (s.Recoverable())
                    ++m_tally.recoverableSucceeded;
                return;
            }
            // Failed: for a reason without a status of its own, the network
            // or the server's refusals.
            if (result.exitCode != 1 && result.exitCode != 4 && result.exitCode != 6)
                return fault(run, result, "unexpected exit status " + std::to_string(result.exitCode));
            if (fs::exists(final))
                return fault(run, result, "failed, yet the file is at the final name");
            if (s.Calm())
                return fault(run, result,
                             "failed although the only faults were delays below the time-out, stale "
                             "connections, interim answers and doubled lengths");
            ++m_tally.failedCleanly;
            return;
        }
    }

    uint64_t m_masterSeed;
    Tally m_tally;
    bool m_compared = false; // the current download ended a run with the right file
};

} // namespace

TEST(FaultStressTest, TruthfulFaultsNeverYieldAWrongFile)
{
    const uint64_t masterSeed = EnvNumber("PELORIN_STRESS_SEED").value_or(std::random_device()());
    const std::optional<uint64_t> onlySeed = EnvNumber("PELORIN_STRESS_DOWNLOAD_SEED");
    const auto seconds = EnvNumber("PELORIN_STRESS_SECONDS").value_or(DefaultSeconds);
    std::cout << "stress: master seed " << masterSeed << " (PELORIN_STRESS_SEED=" << masterSeed << " replays), "
              << seconds << " s" << std::endl;

    std::mt19937_64 seeds(masterSeed);
    testsupport::FaultyHttpServer server;
    StressRun stress(masterSeed);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (int index = 0; Clock::now() < deadline; ++index)
    {
        const uint64_t seed = onlySeed.value_or(seeds());
        const Scenario scenario = Draw(seed);
        stress.Download(server, index, scenario);
        for (int mirror = 1; mirror <= scenario.mirrors; ++mirror)
            server.Forget("/" + std::to_string(index) + "/m" + std::to_string(mirror) + "/" + FileName);
        server.Forget("/" + std::to_string(index) + "/" + FileName);
    }

    const Tally& t = stress.Counts();
    const testsupport::FaultCounts served = server.Counts();
    std::cout << "stress: master seed " << masterSeed << ": " << t.downloads << " downloads, " << t.runs << " runs ("
              << t.interrupted << " interrupted, " << t.resumes << " resumes); " << t.succeeded << " succeeded, "
              << t.failedCleanly << " failed cleanly, " << t.faults << " faults found; recoverable "
              << t.recoverableSucceeded << "/" << t.recoverable << " succeeded; " << t.changed
              << " replaced during their runs (" << t.endedWithNewer << " ended with the new version); " << t.split
              << " split (" << t.splitCompared << " ended with the file compared); " << t.mirrored
              << " from several sources\n"
              << "stress: server: " << served.requests << " requests, " << served.cuts << " cut, " << served.statuses
              << " 403/503, " << served.ignoredRanges << " ranges ignored, " << served.delays << " delayed, "
              << served.pauses << " paused, " << served.slowed << " slow, " << served.stale << " stale, "
              << served.interims << " after 1xx, " << served.doubledLengths << " lengths doubled, "
              << served.conflictingLengths << " lengths conflicting, " << served.slowHeads << " slow heads, "
              << served.changes << " files replaced"
              << std::endl;
    EXPECT_GT(t.downloads, 0);
    // About one download in ten splits; a long run without any no longer
    // covers takeovers.
    if (!onlySeed && t.downloads >= 100)
    {
        EXPECT_GT(t.split, 0) << "no worker took over from another (master seed " << masterSeed << ")";
    }
    if (t.recoverable >= 10)
    {
        EXPECT_GE(t.recoverableSucceeded * 2, t.recoverable)
            << "most downloads with rare transient faults and enough retries failed (master seed " << masterSeed
            << ")";
    }
}

TEST(FaultStressTest, ListsOfSmallFilesFromAHealthyServerAllArrive)
{
    const uint64_t masterSeed = EnvNumber("PELORIN_STRESS_SEED").value_or(std::random_device()());
    const std::optional<uint64_t> onlySeed = EnvNumber("PELORIN_STRESS_LIST_SEED");
    const auto wanted = static_cast<int64_t>(EnvNumber("PELORIN_STRESS_LIST_DOWNLOADS").value_or(DefaultListDownloads));
    std::cout << "list stress: master seed " << masterSeed << " (PELORIN_STRESS_SEED=" << masterSeed
              << " replays), at least " << wanted << " downloads" << std::endl;

    std::mt19937_64 seeds(masterSeed);
    testsupport::FaultyHttpServer server;
    int64_t downloads = 0;
    int64_t failures = 0;
    int failedLists = 0; // the first few are described
    int64_t inherited = 0;
    int lists = 0;
    const auto deadline = Clock::now() + 10min;
    for (int list = 0; downloads < wanted && Clock::now() < deadline; ++list)
    {
        const uint64_t seed = onlySeed.value_or(seeds());
        const ListScenario s = DrawList(seed);
        ++lists;
        testsupport::TempDir out, logs;
        std::vector<std::string> paths;
        std::ostringstream urls;
        for (std::size_t i = 0; i < s.sizes.size(); ++i)
        {
            paths.push_back("/" + std::to_string(list) + "/f" + std::to_string(i) + ".bin");
            urls << server.Serve(paths.back(), Content(seed + i, s.sizes[i]), s.profiles[i], seed + i) << "\n";
        }
        const fs::path listFile = logs / "list";
        std::ofstream(listFile) << urls.str();
        std::vector<std::string> args = {"-i", listFile.string(), "-j", std::to_string(s.jobs), "-n",
                                         std::to_string(s.parts), "--min-split=" + std::to_string(s.minSplit),
                                         "--dir=" + out.Path().string(), "--timeout=" + std::to_string(TimeoutMs),
                                         "--quiet"};
        if (s.maxPerServer > 0)
            args.push_back("--max-per-server=" + std::to_string(s.maxPerServer));
        const ToolRun run = RunTool(args, logs.Path(), nullptr);
        downloads += static_cast<int64_t>(s.sizes.size());

        std::vector<std::string> wrong;
        for (std::size_t i = 0; i < s.sizes.size(); ++i)
        {
            const fs::path saved = out / ("f" + std::to_string(i) + ".bin");
            if (!fs::exists(saved))
                wrong.push_back("f" + std::to_string(i) + ".bin (" + std::to_string(s.sizes[i]) + " bytes): missing");
            else if (ReadFile(saved) != Content(seed + i, s.sizes[i]))
                wrong.push_back("f" + std::to_string(i) + ".bin: " + DescribeFile(saved, Content(seed + i, s.sizes[i])));
        }
        const auto left = std::distance(fs::directory_iterator(out.Path()), fs::directory_iterator());
        const std::string sanitizer = SanitizerReport(run.err);
        if (run.exitCode != 0 || !wrong.empty() || left != static_cast<long>(s.sizes.size()) || !sanitizer.empty())
        {
            failures += std::max<int64_t>(1, static_cast<int64_t>(wrong.size()));
            if (++failedLists <= 5)
                ADD_FAILURE() << "LIST FAULT (master seed " << masterSeed << ", list #" << list
                              << ") replay: PELORIN_STRESS_LIST_SEED=" << seed << "\n  scenario: " << s.Describe()
                              << "\n  exit " << run.exitCode << " signal " << run.killedBy << " after "
                              << run.seconds << " s; " << wrong.size() << " wrong of " << s.sizes.size()
                              << (wrong.empty() ? std::string() : ", first: " + wrong.front()) << "; "
                              << left << " files left\n  stderr: "
                              << (sanitizer.empty() ? run.err.substr(0, 1500) : sanitizer);
        }
        // A download whose first request came on a kept connection took it
        // over from another download of the list.
        const std::vector<testsupport::ReceivedRequest> requests = server.Requests();
        for (const std::string& path : paths)
        {
            const auto first = std::find_if(requests.begin(), requests.end(),
                                            [&path](const testsupport::ReceivedRequest& r) { return r.path == path; });
            inherited += first != requests.end() && first->onConnection > 1;
            server.Forget(path);
        }
    }
    std::cout << "list stress: master seed " << masterSeed << ": " << lists << " lists, " << downloads
              << " downloads, " << failures << " failed, " << inherited
              << " began on a connection another download had used" << std::endl;
    EXPECT_EQ(failures, 0);
    if (!onlySeed && downloads >= 100)
    {
        EXPECT_GT(inherited, 0) << "no download of a list reused another's connection";
    }
    EXPECT_GE(downloads, wanted) << "the time bound ended the run early";
}
