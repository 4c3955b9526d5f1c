#include "app/CPelorinDlg.h"

#include "common/ResultCode.h"
#include "common/TextConversion.h"
#include "downloader/task/CDownloadTask.h"
#include "tests/app/AppTestSupport.h"

#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

namespace
{

using namespace std::chrono_literals;

// A dialog whose data folder lives in a temporary folder.
class PelorinDlgTest : public ::testing::Test
{
protected:
    void SetUp() override { setenv("XDG_DATA_HOME", dataHome.Path().c_str(), 1); }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }

    static pelorin::CInstallerSettings Settings(const std::string& url = "http://127.0.0.1:9/none")
    {
        pelorin::CInstallerSettings settings = pelorin::CInstallerSettings::Built();
        settings.packageUrl = common::ToWide(url);
        return settings;
    }
    std::filesystem::path LogFile() const { return dataHome / "Pelorin/Corvane/Pelorin.log"; }
    std::vector<std::string> LogMessages() const
    {
        // "<date> <time>:<ms> [<priority>][<thread>]<text>"
        std::vector<std::string> messages;
        std::istringstream lines(testsupport::ReadFile(LogFile()));
        const std::regex pattern(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[(\w+)\]\[\d+\](.*))");
        for (std::string line; std::getline(lines, line);)
        {
            if (line.rfind("# ", 0) == 0)
                continue; // the file channel's own header
            std::smatch match;
            if (std::regex_match(line, match, pattern))
                messages.push_back(match[1].str() + " " + match[2].str());
            else
                messages.push_back("(badly formed) " + line);
        }
        return messages;
    }
    static QString Text(const QDialog& dialog, const char* name)
    {
        auto* label = dialog.findChild<QLabel*>(name);
        return label ? label->text() : QStringLiteral("(missing)");
    }

    testsupport::TempDir dataHome;
    const pelorin::DialogTiming never{3600000, 3600000};
};

TEST_F(PelorinDlgTest, ShowsTheTextsAndCannotBeClosedByHand)
{
    pelorin::CPelorinDlg dialog(Settings(), never);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    EXPECT_EQ(dialog.windowTitle(), "Corvane Installer");
    EXPECT_EQ(Text(dialog, "message"),
              "Please wait while the Install Wizard downloads Corvane. \nThis may take several minutes.");
    EXPECT_EQ(Text(dialog, "progressLabel"), "Progress: ");
    EXPECT_EQ(Text(dialog, "percentage"), "0%");
    auto* bar = dialog.findChild<QProgressBar*>("progressBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->minimum(), 1);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 1);

    // 274 x 74 dialog units from the dialog font's metrics.
    const QFontMetrics metrics(dialog.font());
    EXPECT_EQ(dialog.width(), 274 * metrics.averageCharWidth() / 4);
    EXPECT_EQ(dialog.height(), 74 * metrics.height() / 8);

    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(dialog.close());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());

    EXPECT_EQ(dialog.DataFolder(), (dataHome.Path() / "Pelorin/Corvane/").string());
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Error Pelorin Test Log"});
}

TEST_F(PelorinDlgTest, PercentageIsTruncated)
{
    struct Case
    {
        double percent;
        QString text;
        int bar;
    };
    const Case cases[] = {{99.7, "99%", 99}, {0.0, "0%", 1}, {42.0, "42%", 42}, {100.0, "100%", 100}};
    pelorin::CPelorinDlg dialog(Settings(), never);
    auto* bar = dialog.findChild<QProgressBar*>("progressBar");
    ASSERT_NE(bar, nullptr);
    for (const Case& c : cases)
    {
        dialog.ShowProgress(c.percent);
        EXPECT_EQ(Text(dialog, "percentage"), c.text) << c.percent;
        EXPECT_EQ(bar->value(), c.bar) << c.percent;
    }
}

TEST_F(PelorinDlgTest, FailuresAreLoggedAndTheDialogClosesWhenNothingCompleted)
{
    pelorin::CPelorinDlg dialog(Settings(), never);
    dialog.show();
    QSignalSpy finished(&dialog, &QDialog::finished);

    auto task = std::make_shared<downloader::CDownloadTask>(L"http://127.0.0.1:9/x", L"/tmp/", 0, false, 0);
    const std::string url = "http://127.0.0.1:9/x?web_ver=1.0.0.1";
    const std::vector<pelorin::PackageFailure> failures = {
        {common::kHttpNotFound, task, url, ""},
        {common::kHttpInternalServerError, task, url, "the server's words"},
        {common::kHttpForbidden, task, url, ""},
        {common::HttpStatusCode(302), task, url, ""},
        {common::kExcessiveRetries, task, url, "Connection reset by peer"},
        {common::kUnsupportedProtocol, task, "", ""},
        {common::kFileLocked, task, url, "another run holds it"},
    };
    // From another thread, as the engine calls it.
    std::thread([&] { dialog.OnPackageDownloaded(failures); }).join();
    ASSERT_TRUE(finished.wait(10000));

    EXPECT_EQ(finished.count(), 1);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.ExitStatus(), pelorin::kDownloadFailed);
    const std::vector<std::string> expected = {
        "Error Pelorin Test Log",
        "Warning Name: Server Response: 404: " + url + ": -12404 (HTTP 404 Not Found)",
        "Warning Name: Server Response: 500: " + url + ": -12500 (HTTP 500 Internal Server Error): the server's words",
        "Warning Name: : Reach retry limit: " + url + ": -10609 (too many retries): Connection reset by peer",
        "Warning Name: : Not connect to internet: -10600 (unsupported protocol)",
        "Warning Name: : Not connect to internet: " + url + ": -1007 (File is locked): another run holds it",
    };
    EXPECT_EQ(LogMessages(), expected);
}

TEST_F(PelorinDlgTest, DownloadsShowsProgressRunsThePackageAndCloses)
{
    // Throttled, so the dialog can be seen mid-download.
    testsupport::TempDir results;
    const std::string script = apptest::PackageScript(results / "arguments") + std::string(120000, '#') + "\n";
    testsupport::ScriptedHttpServer server;
    testsupport::HttpReply reply = testsupport::HttpReply::File(script);
    reply.throttleBytesPerSecond = 20000;
    server.SetReply("/download/cv/corvane-setup.exe", reply);

    pelorin::CInstallerSettings settings = Settings(server.Url("/download/cv/corvane-setup.exe"));
    settings.packageSha256 = apptest::Sha256(script);
    pelorin::CPelorinDlg dialog(settings, pelorin::DialogTiming{10, 50});
    QSignalSpy finished(&dialog, &QDialog::finished);
    dialog.show();

    const auto percent = [&] { return Text(dialog, "percentage").chopped(1).toInt(); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return percent() >= 10 && percent() < 90; }, 20000))
        << Text(dialog, "percentage").toStdString();
    const QString shot = QStringLiteral(PELORIN_TEST_OUTPUT_DIR "/dialog-mid-download.png");
    EXPECT_TRUE(dialog.grab().save(shot)) << shot.toStdString();

    ASSERT_TRUE(finished.wait(30000));
    EXPECT_FALSE(dialog.isVisible());
    // Its last look before it hid: the whole download.
    EXPECT_EQ(Text(dialog, "percentage"), "100%");
    EXPECT_EQ(dialog.findChild<QProgressBar*>("progressBar")->value(), 100);
    const QString lastShot = QStringLiteral(PELORIN_TEST_OUTPUT_DIR "/dialog-at-end.png");
    EXPECT_TRUE(dialog.grab().save(lastShot)) << lastShot.toStdString();
    EXPECT_EQ(dialog.ExitStatus(), pelorin::kPackageRan);
    const std::string arguments = testsupport::ReadFile(results / "arguments");
    EXPECT_TRUE(std::regex_match(arguments, std::regex("/SUBAID\n1\n/AID\n4001\n/D1\n[0-9]+\n"))) << arguments;
    EXPECT_FALSE(std::filesystem::exists(dialog.DataFolder() + "corvane-setup.exe"));
    EXPECT_EQ(LogMessages(), std::vector<std::string>{"Error Pelorin Test Log"});
}

} // namespace
