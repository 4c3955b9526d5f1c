#include "cli/CGetCommand.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/serverfile/HttpSession.h"
#include "downloader/task/CDownloadTask.h"
#include "downloader/task/IDownloadTaskListener.h"
#include "downloader/worker/WorkerState.h"
#include "platform/CWakeEvent.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DigestStream.h>
#include <Poco/Event.h>
#include <Poco/FormattingChannel.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/NumberParser.h>
#include <Poco/PatternFormatter.h>
#include <Poco/String.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionException.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

namespace cli
{

namespace
{

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");
std::atomic<int> g_signals{0};
// Never destroyed: a handler may run at any moment.
std::atomic<platform::CWakeEvent*> g_signalWake{nullptr};

// Async-signal-safe only: counts, wakes the watcher (an eventfd write), and on
// the second signal ends the process at once.
extern "C" void OnInterrupt(int signal)
{
    const int savedErrno = errno;
    if (g_signals.fetch_add(1) > 0)
        ::_exit(128 + signal);
    if (platform::CWakeEvent* wake = g_signalWake.load())
        wake->Set();
    errno = savedErrno;
}

// Turns the first signal into task.Stop() on a thread of its own: the main
// thread may be inside Start, which only Stop from elsewhere cuts short.
// After Start the main thread looks at Interrupted() and stops the task itself.
class CInterruptWatcher
{
public:
    explicit CInterruptWatcher(downloader::CDownloadTask& task) : m_task(task)
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~CInterruptWatcher() { Finish(); }
    CInterruptWatcher(const CInterruptWatcher&) = delete;
    CInterruptWatcher& operator=(const CInterruptWatcher&) = delete;

    static bool Interrupted() { return g_signals.load() > 0; }

    // Brackets the main thread's Start; false (do not start) when a signal came first.
    bool StartBegins()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (Interrupted())
            return false;
        m_startRunning = true;
        return true;
    }
    void StartEnded()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_startRunning = false;
        }
        m_changed.notify_all();
    }
    // Before the task goes; the watcher no longer touches it afterwards.
    void Finish()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_finished = true;
        }
        m_changed.notify_all();
        g_signalWake.load()->Set();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_finished && !Interrupted())
        {
            lock.unlock();
            g_signalWake.load()->Wait(100, -1);
            lock.lock();
        }
        // A Stop that lands before Start has begun in earnest would be lost:
        // repeat it until Start has returned.
        while (!m_finished && m_startRunning)
        {
            m_task.Stop();
            m_changed.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

    downloader::CDownloadTask& m_task;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_startRunning = false; // guarded by m_lock
    bool m_finished = false;     // guarded by m_lock
    std::thread m_thread;
};

// Keeps the text of the last error the engine logged (the reason a person
// wants to read), and passes everything on to the console when verbose.
class CLastErrorChannel : public Poco::Channel
{
public:
    explicit CLastErrorChannel(Poco::Channel* console) : m_console(console, true) {}

    void log(const Poco::Message& original) override
    {
        // Whatever a line says, a URL's password never reaches the console.
        Poco::Message message(original);
        message.setText(downloader::WithoutCredentials(original.getText()));
        if (message.getPriority() <= Poco::Message::PRIO_ERROR)
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lastError = message.getText();
        }
        if (m_forward)
            m_console->log(message);
        else if (m_notices && message.getPriority() == Poco::Message::PRIO_WARNING)
            std::cerr << "pelorin-get: " << message.getText() << std::endl;
    }

    void SetForward(bool forward) { m_forward = forward; }
    // Warnings (a download that starts over, and why) go to standard error
    // as plain lines when not forwarding everything.
    void SetNotices(bool notices) { m_notices = notices; }
    std::string LastError() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lastError;
    }

private:
    Poco::AutoPtr<Poco::Channel> m_console;
    bool m_forward = false;
    bool m_notices = false;
    mutable std::mutex m_lock;
    std::string m_lastError;
};

// Collects the task's outcome. Called on the workers' threads under the
// task's lock; only records and wakes the main thread.
class CTaskOutcome : public downloader::IDownloadTaskListener
{
public:
    void OnTaskComplete(int64_t) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_completed = true;
        m_ended.set();
    }
    void OnTaskError(int64_t, std::shared_ptr<common::CResult> result) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_taskError = result;
    }
    void OnTaskStateChange(int64_t, int32_t state) override
    {
        if (state == downloader::Failed)
            m_ended.set();
    }
    void OnPartComplete(int64_t, int32_t) override {}
    void OnPartError(int64_t, int32_t, std::shared_ptr<common::CResult> result) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_partError = result;
    }
    void OnPartStateChange(int64_t, int32_t, int32_t) override {}

    // true when the task ended within timeoutMs.
    bool Wait(long timeoutMs) { return m_ended.tryWait(timeoutMs); }
    bool Completed() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_completed;
    }
    // Why the download failed: the task's error, else the last part's.
    std::shared_ptr<common::CResult> Error() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_taskError ? m_taskError : m_partError;
    }

private:
    Poco::Event m_ended{Poco::Event::EVENT_MANUALRESET};
    mutable std::mutex m_lock;
    bool m_completed = false;                      // guarded by m_lock
    std::shared_ptr<common::CResult> m_taskError; // guarded by m_lock
    std::shared_ptr<common::CResult> m_partError; // guarded by m_lock
};

std::string FormatBytes(double bytes)
{
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4)
    {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string FormatDuration(double seconds)
{
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld", total / 60, total % 60);
    return text;
}

// The one-line display on a terminal, redrawn in place. Speed over the last
// few seconds.
class CProgressLine
{
public:
    void Draw(int64_t done, int64_t size)
    {
        const auto now = std::chrono::steady_clock::now();
        m_samples.emplace_back(now, done);
        while (m_samples.size() > 2 && now - m_samples.front().first > std::chrono::seconds(3))
            m_samples.pop_front();
        double speed = 0;
        const double span = std::chrono::duration<double>(now - m_samples.front().first).count();
        if (span > 0)
            speed = static_cast<double>(done - m_samples.front().second) / span;
        std::string line;
        if (size > 0)
        {
            char percent[16];
            std::snprintf(percent, sizeof percent, "%5.1f%%", 100.0 * static_cast<double>(done) / size);
            line = std::string(percent) + "  " + FormatBytes(static_cast<double>(done)) + " / " +
                   FormatBytes(static_cast<double>(size));
        }
        else
            line = FormatBytes(static_cast<double>(done));
        line += "  " + FormatBytes(speed) + "/s";
        if (size > 0 && speed > 0)
            line += "  " + FormatDuration(static_cast<double>(size - done) / speed) + " left";
        std::cerr << "\r" << line << "\x1b[K" << std::flush;
        m_drawn = true;
    }
    void Clear()
    {
        if (m_drawn)
            std::cerr << "\r\x1b[K" << std::flush;
        m_drawn = false;
    }

private:
    std::deque<std::pair<std::chrono::steady_clock::time_point, int64_t>> m_samples;
    bool m_drawn = false;
};

std::string Sha256OfFile(const std::string& path)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::vector<char> buffer(1 << 20);
    while (in)
    {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            engine.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return Poco::DigestEngine::digestToHex(engine.digest());
}

int ParsePositive(const std::string& option, const std::string& value, bool allowZero)
{
    int number = 0;
    if (!Poco::NumberParser::tryParse(value, number) || number < (allowZero ? 0 : 1))
        throw Poco::Util::InvalidArgumentException("--" + option + " needs a " +
                                                       (allowZero ? "non-negative" : "positive") + " number",
                                                   value);
    return number;
}

} // namespace

CGetCommand::CGetCommand()
{
    setUnixOptions(true);
}

std::string CGetCommand::OptionHelp()
{
    return "  --dir=DIR         destination folder (default: the current folder)\n"
           "  --parts=N         connections / parts (default 10)\n"
           "  --limit=KBPS      total speed limit in KB/s (default: none)\n"
           "  --retries=N       further attempts after a failed one (default 5)\n"
           "  --retry-wait=MS   pause between attempts in milliseconds (default 1000)\n"
           "  --timeout=MS      network time-out in milliseconds (default 30000)\n"
           "  --replace         replace an existing file (default: keep it, number the new one)\n"
           "  --user-agent=TEXT User-Agent header\n"
           "  --referrer=URL    Referer header\n"
           "  --sha256=HEX      verify the finished file; exit status 3 on a mismatch (as when\n"
           "                    the file lacks the digest the server announced)\n"
           "  --ca-file=FILE    also trust the certificate authorities in FILE (PEM) for https\n"
           "  --quiet           no progress and no success line\n"
           "  --json            print one JSON object at the end: code, path, size, seconds, ...\n"
           "  --verbose         log the engine's work to standard error\n" +
           CRequestOptions::Help();
}

void CGetCommand::defineOptions(Poco::Util::OptionSet& options)
{
    using Poco::Util::Option;
    auto add = [&options](const char* name, const char* argument) {
        Option option(name, "", name);
        option.required(false).repeatable(false);
        if (argument)
            option.argument(argument);
        options.addOption(option);
    };
    add("dir", "DIR");
    add("parts", "N");
    add("limit", "KBPS");
    add("retries", "N");
    add("retry-wait", "MS");
    add("timeout", "MS");
    add("replace", nullptr);
    add("user-agent", "TEXT");
    add("referrer", "URL");
    add("sha256", "HEX");
    add("ca-file", "FILE");
    add("quiet", nullptr);
    add("json", nullptr);
    add("verbose", nullptr);
    options.addOption(Option("help", "h", "usage").required(false).repeatable(false));
    CRequestOptions::Define(options);
}

void CGetCommand::handleOption(const std::string& name, const std::string& value)
{
    if (m_requestOptions.Handle(name, value))
        return;
    if (name == "dir")
        m_directory = value;
    else if (name == "parts")
        m_parts = ParsePositive(name, value, false);
    else if (name == "limit")
        m_limitKilobytes = ParsePositive(name, value, false);
    else if (name == "retries")
        m_retries = ParsePositive(name, value, true);
    else if (name == "retry-wait")
        m_retryWaitMilliseconds = ParsePositive(name, value, true);
    else if (name == "timeout")
        m_timeoutMilliseconds = ParsePositive(name, value, false);
    else if (name == "replace")
        m_replace = true;
    else if (name == "user-agent")
        m_userAgent = value;
    else if (name == "referrer")
        m_referrer = value;
    else if (name == "sha256")
    {
        const std::string hex = Poco::toLower(value);
        if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
            throw Poco::Util::InvalidArgumentException("--sha256 needs 64 hexadecimal digits", value);
        m_sha256 = hex;
    }
    else if (name == "ca-file")
        m_caFile = value;
    else if (name == "quiet")
        m_quiet = true;
    else if (name == "json")
        m_json = true;
    else if (name == "verbose")
        m_verbose = true;
    else if (name == "help")
        m_help = true;
}

int CGetCommand::main(const std::vector<std::string>& args)
{
    if (m_help)
        return ExitHelp;
    if (args.size() != 1)
    {
        std::cerr << "pelorin-get: give exactly one URL\n";
        return ExitUsage;
    }

    Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S:%i [%p][%I]%t"));
    formatter->setProperty("times", "local");
    Poco::AutoPtr<CLastErrorChannel> errors(
        new CLastErrorChannel(new Poco::FormattingChannel(formatter, new Poco::ConsoleChannel)));
    errors->SetForward(m_verbose);
    errors->SetNotices(!m_quiet);
    Poco::Logger::root().setChannel(errors);
    Poco::Logger::root().setLevel(m_verbose ? Poco::Message::PRIO_DEBUG : Poco::Message::PRIO_WARNING);

    // An interruption stops the task in order, so the header file keeps the
    // progress; a write past a file-size limit fails instead of killing us.
    if (g_signalWake.load() == nullptr)
        g_signalWake.store(new platform::CWakeEvent);
    struct sigaction action = {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    downloader::ConfigPtr config(new downloader::CConfig);
    config->SetPartCount(m_parts);
    config->SetMaxRetries(m_retries);
    config->SetRetryInterval(m_retryWaitMilliseconds);
    config->SetNetworkTimeout(m_timeoutMilliseconds);
    config->SetKeepExistingFile(m_replace ? 0 : 1);
    config->SetSpeedLimitEnabled(m_limitKilobytes > 0);
    if (m_limitKilobytes > 0)
        config->SetSpeedLimit(m_limitKilobytes);
    std::string requestError;
    if (!m_requestOptions.ApplyTo(*config, requestError))
    {
        std::cerr << "pelorin-get: " << requestError << "\n";
        return ExitUsage;
    }
    if (!m_userAgent.empty())
        config->SetUserAgent(common::ToWide(m_userAgent));
    if (!m_referrer.empty())
        config->SetReferrer(common::ToWide(m_referrer));
    config->SetTlsCaFile(common::ToWide(m_caFile));

    std::string directory = m_directory.empty() ? "." : m_directory;
    if (directory.back() != '/')
        directory += '/';

    const auto started = std::chrono::steady_clock::now();
    CTaskOutcome outcome;
    auto task = std::make_unique<downloader::CDownloadTask>(common::ToWide(args.front()),
                                                            common::ToWide(directory), 0, false);
    task->SetConfig(config);
    task->listener = &outcome;
    CInterruptWatcher watcher(*task);
    int32_t code = common::kInterrupted;
    if (watcher.StartBegins())
    {
        code = task->Start();
        watcher.StartEnded();
    }

    const bool showProgress = !m_quiet && isatty(STDERR_FILENO);
    CProgressLine line;
    bool interrupted = CInterruptWatcher::Interrupted();
    std::shared_ptr<common::CResult> error;
    if (code == 0 && !interrupted)
    {
        while (!outcome.Wait(200))
        {
            if (CInterruptWatcher::Interrupted())
            {
                interrupted = true;
                break;
            }
            if (showProgress)
                line.Draw(task->GetDownloadedSize(), task->GetFileSize());
        }
        if (showProgress)
            line.Clear();
        if (!interrupted && !outcome.Completed())
        {
            error = outcome.Error();
            code = error && error->GetCode() != 0 ? error->GetCode() : common::kInternalError;
        }
    }
    if (interrupted)
        task->Stop();
    watcher.Finish();
    const std::string path = common::ToUtf8(task->GetOutputPath());
    int64_t size = task->GetFileSize();
    // Ends the workers and writers before the result is looked at.
    task.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::string message;
    if (interrupted)
    {
        code = common::kStopped;
        message = "Interrupted; run the same command again to resume";
    }
    else if (error)
        message = common::ToUtf8(error->GetMessage());
    else if (code != 0)
        message = errors->LastError();

    std::string digest;
    int status = code == 0 ? 0 : ExitFailed;
    if (code == common::kDigestMismatch)
        status = ExitChecksum;
    if (code == 0)
    {
        std::error_code sizeError;
        const auto onDisk = std::filesystem::file_size(path, sizeError);
        if (!sizeError)
            size = static_cast<int64_t>(onDisk);
        if (!m_sha256.empty())
        {
            digest = Sha256OfFile(path);
            if (digest != m_sha256)
            {
                status = ExitChecksum;
                message = "SHA-256 mismatch: expected " + m_sha256 + ", got " + digest;
            }
        }
    }

    if (m_json)
    {
        Poco::JSON::Object object(Poco::JSON_PRESERVE_KEY_ORDER);
        object.set("code", code);
        object.set("path", code == 0 ? path : std::string());
        object.set("size", static_cast<Poco::Int64>(size));
        object.set("seconds", seconds);
        if (!digest.empty())
            object.set("sha256", digest);
        object.set("error", message);
        object.stringify(std::cout);
        std::cout << std::endl;
    }
    if (status == 0)
    {
        if (!m_quiet && !m_json)
            std::cout << "Saved " << path << " (" << size << " bytes in " << FormatDuration(seconds) << ")"
                      << std::endl;
    }
    else if (status == ExitChecksum)
        std::cerr << "pelorin-get: " << message << "\n";
    else
    {
        std::cerr << "pelorin-get: download failed: " << code << " (" << common::ResultCodeText(code) << ")";
        if (!message.empty())
            std::cerr << ": " << message;
        std::cerr << "\n";
    }
    return status;
}

} // namespace cli
