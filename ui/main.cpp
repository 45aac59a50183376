// kestrel-gui: the desktop window over the job list of the user's
// configuration folder (or $KESTREL_JOB_LIST).
//
// --screenshots DIR saves pictures of the window and of the first job's
// Options dialog (expanded) into DIR and quits; tools/screenshots.sh runs it
// under Xvfb for the README.
#include "jobs/job_editing.h"
#include "jobs/job_list.h"
#include "ui/main_window.h"
#include "ui/options_dialog.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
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
    return dialog.grab().save(folder + QStringLiteral("/options-dialog.png"));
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
    parser.process(app);

    kestrel::ui::MainWindow window(kestrel::defaultJobListPath());
    window.show();
    if (parser.isSet(screenshots)) {
        const QString folder = parser.value(screenshots);
        QTimer::singleShot(1000, &window, [&window, folder] {
            const bool saved = saveScreenshots(window, folder);
            QApplication::exit(saved ? 0 : 1);
        });
    }
    return QApplication::exec();
}
