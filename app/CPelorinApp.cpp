#include "app/CPelorinApp.h"

#include "app/CInstallerSettings.h"
#include "app/CPelorinDlg.h"

#include <QApplication>
#include <QEventLoop>

namespace pelorin
{

int CPelorinApp::Run(int argc, char** argv)
{
    QApplication application(argc, argv);
    // The dialog hides while the package runs: QDialog::exec would return at
    // the hide, so the program waits for the dialog to finish instead.
    application.setQuitOnLastWindowClosed(false);
    CPelorinDlg dialog(CInstallerSettings::Current());
    dialog.setModal(true);
    QEventLoop loop;
    QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    dialog.show();
    loop.exec();
    return dialog.ExitStatus();
}

} // namespace pelorin
