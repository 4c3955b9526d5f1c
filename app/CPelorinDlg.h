#pragma once

#include "app/CInstallerSettings.h"
#include "app/IPackageDownloadListener.h"
#include "app/IPackageInstallListener.h"
#include "app/InstallerExitStatus.h"
#include "app/PackageFailure.h"

#include <Poco/AutoPtr.h>

#include <QDialog>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;

namespace pelorin
{

class CPackageDownloader;
class CPackageInstaller;
class CThreadErrorChannel;

// The dialog's timer periods, milliseconds.
struct DialogTiming
{
    int startDelayMs = 1000;       // shown until the download starts
    int progressIntervalMs = 2000; // between progress refreshes
};

// The installer's only window: a message, the percentage and a progress bar.
// One second after it is shown it starts the package download, refreshes
// the percentage every two seconds, and when the download has ended hides,
// runs the package through the installer and closes. The user cannot close
// it. Failures are only logged ("Pelorin.log" in the data folder).
//
// Threads: the dialog, its timers and the downloader's Start run on the
// dialog's thread. OnPackageDownloaded (engine worker thread) and
// OnPackageInstalled (installer thread) only store under m_lock and queue a
// call to the dialog's thread.
//
// Destruction: the installer (waits for its thread), then the downloader
// (stops and joins the engine's threads), then the log channel is closed.
class CPelorinDlg : public QDialog, public IPackageDownloadListener, public IPackageInstallListener
{
    Q_OBJECT

public:
    // Creates the data folder and the log. A message box tells when the data
    // folder cannot be made; the program goes on regardless.
    explicit CPelorinDlg(const CInstallerSettings& settings, DialogTiming timing = DialogTiming(), QWidget* parent = nullptr);
    ~CPelorinDlg() override;

    // "<user data folder>/Pelorin/<product>/".
    const std::string& DataFolder() const { return m_dataFolder; }
    // Shows percent truncated to an integer, as "N%" and on the bar.
    void ShowProgress(double percent);
    // Once the dialog has finished: the program's exit status.
    InstallerExitStatus ExitStatus() const { return m_exitStatus; }

    void OnPackageDownloaded(std::vector<PackageFailure> failures) override;
    void OnPackageInstalled() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    // Escape would close a dialog; this one stays.
    void reject() override {}

private:
    void LayOut();
    void SetUpLogging();
    void OnStartTimer();
    void OnProgressTimer();
    void OnDownloadFinished();
    void CloseNow();
    void LogFailures(const std::vector<PackageFailure>& failures) const;

    const CInstallerSettings m_settings;
    const DialogTiming m_timing;
    std::string m_dataFolder;

    QLabel* m_message = nullptr;
    QLabel* m_progressLabel = nullptr;
    QLabel* m_percentage = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QTimer m_startTimer;
    QTimer m_progressTimer;
    bool m_closeAllowed = false;
    InstallerExitStatus m_exitStatus = kDownloadFailed;
    // The root logger's channel; null when logging is off.
    Poco::AutoPtr<CThreadErrorChannel> m_logChannel;

    std::recursive_mutex m_lock;
    std::vector<PackageFailure> m_failures; // guarded by m_lock

    std::chrono::steady_clock::time_point m_startTime;
    std::unique_ptr<CPackageDownloader> m_downloader;
    std::unique_ptr<CPackageInstaller> m_installer;
};

} // namespace pelorin
