#include "app/CPelorinDlg.h"

#include "app/CPackageDownloader.h"
#include "app/CPackageInstaller.h"
#include "app/CPackageVerifier.h"
#include "app/CThreadErrorChannel.h"
#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/task/CDownloadTask.h"
#include "platform/CUserDataFolder.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Logger.h>
#include <Poco/NullChannel.h>
#include <Poco/PatternFormatter.h>

#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QStyle>

#include <algorithm>

#include <iostream>

namespace pelorin
{

namespace
{

// Template 102, in dialog units.
constexpr int kDialogWidth = 274;
constexpr int kDialogHeight = 74;

} // namespace

CPelorinDlg::CPelorinDlg(const CInstallerSettings& settings, DialogTiming timing, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint),
      m_settings(settings), m_timing(timing)
{
    // Construction: data folder, logging, start time.
    m_dataFolder = platform::CUserDataFolder::Path() + "/Pelorin/" + common::ToUtf8(m_settings.productName) + "/";
    try
    {
        Poco::File(m_dataFolder).createDirectories();
    }
    catch (const Poco::Exception&)
    {
        QMessageBox::critical(nullptr, QStringLiteral("Installer"), QStringLiteral("Error when creating directory"));
    }
    SetUpLogging();
    m_startTime = std::chrono::steady_clock::now();

    // Window initialisation.
    LayOut();
    const QIcon icon = style()->standardIcon(QStyle::SP_ArrowDown);
    setWindowIcon(icon);
    m_progressBar->setRange(1, 100);
    m_progressBar->setValue(1);
    setWindowTitle(QString::fromStdWString(m_settings.productName + L" Installer"));
    m_message->setText(QString::fromStdWString(L"Please wait while the Install Wizard downloads " + m_settings.productName +
                                               L". \nThis may take several minutes."));

    m_startTimer.setSingleShot(true);
    m_startTimer.setInterval(m_timing.startDelayMs);
    connect(&m_startTimer, &QTimer::timeout, this, &CPelorinDlg::OnStartTimer);
    m_progressTimer.setInterval(m_timing.progressIntervalMs);
    connect(&m_progressTimer, &QTimer::timeout, this, &CPelorinDlg::OnProgressTimer);
    m_startTimer.start();
}

CPelorinDlg::~CPelorinDlg()
{
    m_startTimer.stop();
    m_progressTimer.stop();
    m_installer.reset();
    m_downloader.reset();
    // The log file goes last, so that stopping the download is still logged;
    // later engine lines go nowhere rather than to a closed file.
    Poco::Logger& root = Poco::Logger::root();
    if (root.getChannel())
        root.getChannel()->close();
    root.setChannel(new Poco::NullChannel());
}

void CPelorinDlg::LayOut()
{
    QFont dialogFont = font();
    dialogFont.setPointSize(8);
    setFont(dialogFont);
    // Dialog units: a quarter of the average character width across, an
    // eighth of the character height down.
    const QFontMetrics metrics(dialogFont);
    const int baseX = metrics.averageCharWidth();
    const int baseY = metrics.height();
    const auto rect = [&](int x, int y, int width, int height) {
        return QRect(x * baseX / 4, y * baseY / 8, width * baseX / 4, height * baseY / 8);
    };

    m_message = new QLabel(QStringLiteral("Please wait while the Install Wizard downloads Quarrow Manager. \n"
                                          "This may take several minutes."),
                           this);
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setGeometry(rect(7, 7, 263, 17));
    m_message->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    m_progressLabel = new QLabel(QStringLiteral("Progress: "), this);
    m_progressLabel->setObjectName(QStringLiteral("progressLabel"));
    m_progressLabel->setGeometry(rect(7, 24, 34, 8));

    m_percentage = new QLabel(QStringLiteral("0%"), this);
    m_percentage->setObjectName(QStringLiteral("percentage"));
    m_percentage->setGeometry(rect(42, 24, 21, 8));

    m_progressBar = new QProgressBar(this);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setTextVisible(false);
    m_progressBar->setGeometry(rect(8, 36, 259, 14));

    setFixedSize(kDialogWidth * baseX / 4, kDialogHeight * baseY / 8);
}

void CPelorinDlg::SetUpLogging()
{
    Poco::Logger& root = Poco::Logger::root();
    try
    {
        Poco::AutoPtr<Poco::PatternFormatter> formatter(new Poco::PatternFormatter("%Y-%m-%d %H:%M:%S:%i [%p][%I]%t"));
        formatter->setProperty("times", "local");
        Poco::AutoPtr<Poco::FileChannel> file(new Poco::FileChannel(m_dataFolder + "/Pelorin.log"));
        file->setProperty("rotation", "daily");
        file->setProperty("purgeAge", "1 weeks");
        Poco::AutoPtr<Poco::FormattingChannel> formatting(new Poco::FormattingChannel(formatter, file));
        m_logChannel = new CThreadErrorChannel(formatting);
        root.setChannel(m_logChannel);
        root.setLevel("warning");
        root.error("Pelorin Test Log");
    }
    catch (const Poco::Exception&)
    {
        m_logChannel.reset();
        root.setChannel(new Poco::NullChannel());
    }
    try
    {
        root.getChannel()->open();
    }
    catch (const Poco::Exception&)
    {
        m_logChannel.reset();
        root.setChannel(new Poco::NullChannel());
    }
}

void CPelorinDlg::ShowProgress(double percent)
{
    const int whole = static_cast<int>(percent);
    m_progressBar->setValue(std::clamp(whole, m_progressBar->minimum(), m_progressBar->maximum()));
    m_percentage->setText(QString::number(whole) + QStringLiteral("%"));
    if (m_settings.echoProgress)
        std::cout << "Progress: " << whole << "%" << std::endl;
}

void CPelorinDlg::OnStartTimer()
{
    m_startTimer.stop();
    m_downloader = std::make_unique<CPackageDownloader>(common::ToWide(m_dataFolder), m_settings);
    m_downloader->SetListener(this);
    if (m_logChannel)
        m_downloader->SetStartErrorSource([channel = m_logChannel]() mutable { return channel->TakeLastError(); });
    m_startTime = std::chrono::steady_clock::now();
    if (m_downloader->Start())
        m_progressTimer.start();
}

void CPelorinDlg::OnProgressTimer()
{
    if (m_downloader)
        ShowProgress(m_downloader->GetProgressPercent());
}

void CPelorinDlg::OnPackageDownloaded(std::vector<PackageFailure> failures)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_failures = std::move(failures);
    QMetaObject::invokeMethod(this, &CPelorinDlg::OnDownloadFinished, Qt::QueuedConnection);
}

void CPelorinDlg::OnPackageInstalled()
{
    QMetaObject::invokeMethod(this, &CPelorinDlg::CloseNow, Qt::QueuedConnection);
}

void CPelorinDlg::OnDownloadFinished()
{
    m_progressTimer.stop();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_startTime);
    std::vector<PackageFailure> failures;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        failures = m_failures;
    }
    LogFailures(failures);

    std::vector<CPackageInstaller::TaskPtr> completed;
    if (m_downloader)
        completed = m_downloader->GetCompletedTasks();
    if (completed.empty())
    {
        QMetaObject::invokeMethod(this, &CPelorinDlg::CloseNow, Qt::QueuedConnection);
        return;
    }
    // The download is complete: the last look at the dialog says so.
    ShowProgress(m_downloader->GetProgressPercent());
    m_percentage->repaint();
    m_progressBar->repaint();
    m_installer = std::make_unique<CPackageInstaller>(completed, CPackageVerifier(m_settings.packageSha256));
    m_installer->SetListener(this);
    hide();
    m_installer->SetDuration(std::to_string(elapsed.count()));
    m_installer->Go();
}

void CPelorinDlg::LogFailures(const std::vector<PackageFailure>& failures) const
{
    Poco::Logger& root = Poco::Logger::root();
    for (const PackageFailure& failure : failures)
    {
        const std::string path = failure.task ? common::ToUtf8(failure.task->GetOutputPath()) : std::string();
        const int32_t code = failure.code;
        // After the fixed text: the URL, the code in pelorin-get's words and
        // the engine's own reason.
        std::string words = failure.url.empty() ? std::string() : ": " + failure.url;
        words += ": " + std::to_string(code) + " (" + common::ResultCodeText(code) + ")";
        if (!failure.cause.empty())
            words += ": " + failure.cause;
        if (code == common::kHttpNotFound)
            root.warning("Name: " + path + "Server Response: 404" + words);
        else if (code == common::kHttpInternalServerError)
            root.warning("Name: " + path + "Server Response: 500" + words);
        else if (common::IsHttpStatusCode(code))
            continue;
        else if (code == common::kExcessiveRetries)
            root.warning("Name: " + path + ": Reach retry limit" + words);
        else
            root.warning("Name: " + path + ": Not connect to internet" + words);
    }
}

void CPelorinDlg::CloseNow()
{
    m_exitStatus = m_installer ? m_installer->ExitStatus() : kDownloadFailed;
    m_closeAllowed = true;
    done(QDialog::Accepted);
}

void CPelorinDlg::closeEvent(QCloseEvent* event)
{
    if (m_closeAllowed)
        event->accept();
    else
        event->ignore();
}

} // namespace pelorin
