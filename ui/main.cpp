// kestrel-gui: the desktop window over the job list of the user's
// configuration folder (or $KESTREL_JOB_LIST).
#include "jobs/job_list.h"
#include "ui/main_window.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel-gui"));
    QApplication::setApplicationVersion(QStringLiteral("1.1"));
    QApplication::setDesktopFileName(QStringLiteral("kestrel-gui"));
    kestrel::ui::MainWindow window(kestrel::defaultJobListPath());
    window.show();
    return QApplication::exec();
}
