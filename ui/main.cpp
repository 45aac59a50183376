// SPDX-License-Identifier: GPL-2.0-or-later
// kestrel-gui: the desktop window over the job list of the user's
// configuration folder (or $KESTREL_JOB_LIST).
//
// FILE... are added as jobs once the window is up (a desktop entry's %F).
// --dark uses a dark palette.
// --screenshots DIR saves pictures of the window, of the first job's
// Options dialog (expanded), of the window previewing the first job's film
// (when it was converted) and of the About box into DIR and quits; tools/screenshots.sh runs it
// under Xvfb for the README.
#include "jobs/job_editing.h"
#include "jobs/job_list.h"
#include "ui/about_dialog.h"
#include "ui/dark_palette.h"
#include "ui/job_list_view.h"
#include "ui/main_window.h"
#include "ui/options_dialog.h"
#include "ui/preview_controller.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>

namespace {

// Boxes during the screenshots get their default answer.
class QuietPrompter : public kestrel::Prompter {
public:
    kestrel::BoxAnswer ask(const kestrel::BoxRequest& request) override
    {
        std::fprintf(stderr, "kestrel-gui: %s\n", request.text.c_str());
        return kestrel::defaultAnswer(request.buttons);
    }
};

void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool saveScreenshots(kestrel::ui::MainWindow& window, const QString& folder)
{
    QDir().mkpath(folder);
    if (!window.grab().save(folder + QStringLiteral("/main-window.png")))
        return false;
    if (window.jobList().list().size() == 0)
        return true;
    QuietPrompter prompter;
    kestrel::PendingJob pending;
    if (!kestrel::beginEdit(window.jobList().list(), 0, prompter, &pending).done())
        return false;
    kestrel::ui::OptionsDialog dialog(
        kestrel::OptionsModel::open(pending.exchange, pending.facts, prompter), pending.exchange,
        prompter, [](QWidget*) { return QString(); }, &window);
    dialog.show();
    dialog.adjustSize();
    QApplication::processEvents();
    if (!dialog.grab().save(folder + QStringLiteral("/options-dialog.png")))
        return false;
    dialog.hide();

    // The first job's film playing in the preview. The video is drawn by
    // the media framework, so the screen is taken rather than the widgets.
    window.jobView()->selectRow(0);
    window.preview()->play();
    if (window.preview()->state() == kestrel::ui::PreviewController::Playing) {
        wait(1200);
        QScreen* screen = window.screen();
        const QPixmap shot = screen->grabWindow(window.winId());
        window.preview()->stop();
        if (!shot.save(folder + QStringLiteral("/main-window-preview.png")))
            return false;
    }

    kestrel::ui::AboutDialog about(window.windowIcon(), {}, &window);
    about.show();
    wait(300);
    return about.grab().save(folder + QStringLiteral("/about-box.png"));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrel-gui"));
    QApplication::setApplicationVersion(QStringLiteral("1.1"));
    QApplication::setDesktopFileName(QStringLiteral("kestrel-gui"));

    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption screenshots(
        QStringLiteral("screenshots"),
        QStringLiteral("Save screenshots of the window into <folder> and quit."),
        QStringLiteral("folder"));
    parser.addOption(screenshots);
    const QCommandLineOption dark(QStringLiteral("dark"),
                                  QStringLiteral("Use a dark palette (for the screenshots)."));
    parser.addOption(dark);
    parser.addPositionalArgument(QStringLiteral("files"),
                                 QStringLiteral("Files and folders to add as jobs."),
                                 QStringLiteral("[FILE...]"));
    parser.process(app);

    if (parser.isSet(dark)) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(kestrel::ui::darkPalette());
    }
    kestrel::ui::MainWindow window(kestrel::defaultJobListPath());
    window.show();
    const QStringList files = kestrel::ui::MainWindow::startupFiles(parser.positionalArguments());
    if (!files.isEmpty())
        QTimer::singleShot(0, &window, [&window, files] { window.addFiles(files); });
    if (parser.isSet(screenshots)) {
        const QString folder = parser.value(screenshots);
        QTimer::singleShot(1000, &window, [&window, folder] {
            const bool saved = saveScreenshots(window, folder);
            QApplication::exit(saved ? 0 : 1);
        });
    }
    return QApplication::exec();
}
