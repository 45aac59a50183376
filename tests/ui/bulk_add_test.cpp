// SPDX-License-Identifier: GPL-2.0-or-later
// Adding many sources at once: several files from the dialog, a folder and
// its folders, files and folders dropped on the list, the files of the
// command line; one Options dialog applied to all, and the problems in one
// summary. Also the output folder of new jobs and the output file's save
// dialog.
#include "window_script.h"

#include <QAbstractItemModelTester>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>
#include <cstdio>

using namespace window_test;

namespace {

struct Sources {
    Folder folder;
    std::string a = folder.copy("rgb24_s16_stereo_44k.avi", "a.avi");
    std::string b = folder.copy("ntsc_352x240_2997_s16_stereo_44k.avi", "b.avi");
    std::string deep;
    std::string silent; // no audio stream
    Sources()
    {
        fs::create_directories(folder.dir.file("sub/deeper"));
        deep = folder.copy("pal8_u8_mono_11k.avi", "sub/deeper/c.AVI");
        std::ofstream(folder.dir.file("sub/notes.txt")) << "not a film";
        silent = folder.dir.file("silent/quiet.avi");
        fs::create_directories(folder.dir.file("silent"));
        fs::copy_file(testing::fixturePath("rgb24_noaudio.avi"), silent);
    }
    QString q(const std::string& path) const { return QString::fromStdString(path); }
};

std::vector<std::string> storedNames(const std::string& path)
{
    JobList list;
    list.load(path);
    std::vector<std::string> out;
    for (const auto& job : list.jobs())
        out.push_back(job->name.str());
    return out;
}

// The small clips are below the lowest video rate with Auto's choice: PAL.
void choosePal(OptionsDialog& dialog)
{
    QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
    QTest::mouseClick(dialog.profileButton(kProfilePal), Qt::LeftButton);
}

std::string allBoxes(const Script& script)
{
    std::string all;
    for (const std::string& box : script.boxes)
        all += "[" + box + "] ";
    return all;
}

int countOf(const std::vector<std::string>& boxes, const std::string& text)
{
    int n = 0;
    for (const std::string& box : boxes) {
        for (std::size_t at = box.find(text); at != std::string::npos; at = box.find(text, at + 1))
            ++n;
    }
    return n;
}

} // namespace

class BulkAddTest : public QObject {
    Q_OBJECT
private slots:
    void manyFilesShareOneOptionsDialog();
    void aFolderAddsItsSourcesAndThoseOfItsFolders();
    void droppedFilesAndFoldersAreAdded();
    void problemsComeInOneSummary();
    void aSourceWithoutAudioSaysSoOnce();
    void commandLineFilesBecomePaths_data();
    void commandLineFilesBecomePaths();
    void newJobsGoToTheOutputFolder();
    void theSaveDialogTakesANewName();
    void aFolderOfManyFilesKeepsTheWindowAlive();
};

void BulkAddTest::manyFilesShareOneOptionsDialog()
{
    Sources s;
    Script script;
    MainWindow window(s.folder.list, script.services());
    QAbstractItemModelTester tester(window.jobModel());
    window.show();
    script.aviFiles.push_back(s.q(s.a) + '\n' + s.q(s.b));
    QString title;
    script.options = [&](OptionsDialog& dialog) {
        title = dialog.windowTitle();
        QTest::mouseClick(dialog.advancedButton(), Qt::LeftButton);
        QTest::mouseClick(dialog.profileButton(kProfilePal), Qt::LeftButton);
    };
    QTest::mouseClick(window.addButton(), Qt::LeftButton);
    QCOMPARE(script.optionsShown, 1);
    QVERIFY(title.contains(QStringLiteral("applied to all")));
    JobList stored;
    stored.load(s.folder.list);
    QCOMPARE(stored.size(), std::size_t(2));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        QCOMPARE(stored.at(i).settings.videoKbps, 1098); // PAL, for both
    }
    // Each job keeps its own source and target.
    QCOMPARE(stored.at(0).sourcePath.str(), s.a);
    QCOMPARE(stored.at(1).sourcePath.str(), s.b);
    QCOMPARE(stored.at(1).targetPath.str(), s.folder.dir.file("b.mpg"));
    QCOMPARE(window.jobView()->selectionModel()->selectedRows().size(), 1);
}

void BulkAddTest::aFolderAddsItsSourcesAndThoseOfItsFolders()
{
    Sources s;
    QCOMPARE(MainWindow::sourceFiles({s.q(s.folder.dir.file("sub"))}), QStringList{s.q(s.deep)});
    Script script;
    MainWindow window(s.folder.list, script.services());
    window.show();
    script.folders.push_back(s.q(s.folder.dir.file("sub")));
    window.addFolder();
    QCOMPARE(storedNames(s.folder.list), std::vector<std::string>{"c"});
    QCOMPARE(script.optionsShown, 1);

    // A folder without sources says so.
    fs::create_directories(s.folder.dir.file("empty"));
    script.folders.push_back(s.q(s.folder.dir.file("empty")));
    window.addFolder();
    QVERIFY(script.shown("There are no media files in the folder."));
    QCOMPARE(window.jobModel()->rowCount(), 1);
}

void BulkAddTest::droppedFilesAndFoldersAreAdded()
{
    Sources s;
    Script script;
    MainWindow window(s.folder.list, script.services());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    script.options = choosePal;
    QWidget* target = window.jobView()->viewport();
    QMimeData mime;
    mime.setUrls(
        {QUrl::fromLocalFile(s.q(s.a)), QUrl::fromLocalFile(s.q(s.folder.dir.file("sub")))});
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    QVERIFY(drop.isAccepted());
    QTRY_VERIFY2(storedNames(s.folder.list) == (std::vector<std::string>{"a", "c"}),
                 allBoxes(script).c_str());
    QCOMPARE(script.optionsShown, 1);

    // Text without files is refused.
    QMimeData text;
    text.setText(QStringLiteral("hello"));
    QDragEnterEvent refused(at, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &refused);
    QVERIFY(!refused.isAccepted());
}

void BulkAddTest::problemsComeInOneSummary()
{
    Sources s;
    const std::string wrong = s.folder.dir.file("sub/notes.txt");
    Script script;
    MainWindow window(s.folder.list, script.services());
    window.show();
    script.aviFiles.push_back(s.q(wrong) + '\n' + s.q(s.silent) + '\n' + s.q(s.a));
    script.options = choosePal;
    QTest::mouseClick(window.addButton(), Qt::LeftButton);
    QCOMPARE(script.optionsShown, 1);
    // One box for everything, naming each file with its problem.
    QCOMPARE(script.boxes.size(), std::size_t(1));
    const std::string& summary = script.boxes.front();
    QVERIFY2(summary.find(wrong + ": You have to choose an avi file...") != std::string::npos,
             summary.c_str());
    QCOMPARE(countOf(script.boxes, s.silent + ": Could not open avi audio stream!"), 1);
    // The source without audio makes a job without sound; the file of
    // another kind makes none.
    QVERIFY2(storedNames(s.folder.list) == (std::vector<std::string>{"quiet", "a"}),
             summary.c_str());
    QVERIFY(summary.find("2 of 3 files were added.") != std::string::npos);
    QVERIFY(window.logModel()->lineCount() >= 3); // and the log keeps them
}

void BulkAddTest::aSourceWithoutAudioSaysSoOnce()
{
    Sources s;
    Script script;
    MainWindow window(s.folder.list, script.services());
    window.show();
    script.aviFiles.push_back(s.q(s.silent));
    QTest::mouseClick(window.addButton(), Qt::LeftButton);
    QCOMPARE(countOf(script.boxes, "Could not open avi audio stream!"), 1);
}

void BulkAddTest::commandLineFilesBecomePaths_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("path");
    QTest::newRow("absolute") << "/tmp/a b.avi"
                              << "/tmp/a b.avi";
    QTest::newRow("relative") << "films/x.avi" << QDir::current().absoluteFilePath("films/x.avi");
    QTest::newRow("file address") << "file:///tmp/a%20b.avi"
                                  << "/tmp/a b.avi";
}

void BulkAddTest::commandLineFilesBecomePaths()
{
    QFETCH(QString, argument);
    QFETCH(QString, path);
    QCOMPARE(MainWindow::startupFiles({argument}), QStringList{path});
}

void BulkAddTest::newJobsGoToTheOutputFolder()
{
    Sources s;
    const std::string out = s.folder.dir.file("out");
    fs::create_directories(out);
    Script script;
    {
        MainWindow window(s.folder.list, script.services());
        QCOMPARE(window.outputFolder(), QString()); // beside the source at first
        window.setOutputFolder(s.q(out));
    }
    // Remembered by the next window.
    MainWindow window(s.folder.list, script.services());
    QCOMPARE(window.outputFolder(), s.q(out));
    window.show();
    script.options = choosePal;
    window.addFiles({s.q(s.a)});
    JobList stored;
    stored.load(s.folder.list);
    QVERIFY2(stored.size() == 1, allBoxes(script).c_str());
    QCOMPARE(stored.at(0).targetPath.str(), out + "/a.mpg");
    window.setOutputFolder(QString());
}

void BulkAddTest::theSaveDialogTakesANewName()
{
    testing::TempDir dir;
    const QString wanted = QString::fromStdString(dir.file("new.mpg"));
    QVERIFY(!QFileInfo::exists(wanted));
    bool seen = false;
    QTimer::singleShot(0, this, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        seen = true;
        QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
        dialog->selectFile(wanted);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    const QString chosen = ui::chooseMpegSaveFile(nullptr);
    QVERIFY(seen);
    QCOMPARE(chosen, wanted);
}

void BulkAddTest::aFolderOfManyFilesKeepsTheWindowAlive()
{
    // Hundreds of small sources in one folder (links to one file; the
    // window's own report was measured with KESTREL_BULK_FILES=5000): the
    // window takes its events between slices of the work all along, and a
    // Stop in the progress box ends the adding with what was added kept.
    const int files = qEnvironmentVariableIntValue("KESTREL_BULK_FILES") > 0
                          ? qEnvironmentVariableIntValue("KESTREL_BULK_FILES")
                          : 1000;
    Folder folder;
    const std::string first = folder.copy("pal8_u8_mono_11k.avi", "many0.avi");
    fs::create_directories(folder.dir.file("many"));
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/clip%05d.avi", i);
        fs::create_hard_link(first, folder.dir.file(name));
    }
    Script script;
    QElapsedTimer clock;
    qint64 longestGap = 0;
    // Measured from the Options dialog's OK on (the dialog runs its own
    // event loop for the user).
    script.options = [&](OptionsDialog& dialog) {
        choosePal(dialog);
        longestGap = 0;
        clock.restart();
    };
    script.folders = {QString::fromStdString(folder.dir.file("many"))};
    MainWindow window(folder.list, script.services());
    window.show();

    QTimer ticker;
    ticker.setInterval(5);
    connect(&ticker, &QTimer::timeout, this,
            [&] { longestGap = std::max(longestGap, clock.restart()); });
    // The user stops the adding once half the files are in: a real click
    // arrives as an event between slices.
    int stopAt = -1;
    QTimer user;
    user.setInterval(2);
    connect(&user, &QTimer::timeout, this, [&] {
        auto* box = window.findChild<QProgressDialog*>();
        if (box && stopAt < 0 && box->value() >= files / 2) {
            stopAt = box->value();
            box->cancel();
        }
    });
    QElapsedTimer total;
    total.start();
    clock.start();
    ticker.start();
    user.start();
    window.addFolder();
    ticker.stop();
    user.stop();
    const qint64 ms = total.elapsed();
    const int added = int(window.jobList().list().size());
    qInfo("%d of %d files added in %lld ms; longest gap between timer events %lld ms", added, files,
          ms, longestGap);
    QCOMPARE(script.optionsShown, 1);
    QVERIFY2(added >= stopAt && added < files, qPrintable(QString::number(added)));
    QCOMPARE(int(storedNames(folder.list).size()), added);
    QVERIFY(window.findChild<QProgressDialog*>() == nullptr);
    QVERIFY(!window.busy());
    // On an idle machine the gap stays below about 100 ms (a slice and a
    // group's save); adding without slices would leave one gap of the whole
    // add. The bound leaves room for a loaded machine and the sanitizers:
    // the larger of 300 ms and a quarter of the add.
    QVERIFY2(longestGap < std::max<qint64>(300, ms / 4), "adding held the window");
}

int main(int argc, char** argv)
{
    // The remembered settings go to a folder of their own.
    testing::TempDir config;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(config.file("")));
    QApplication app(argc, argv);
    BulkAddTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "bulk_add_test.moc"
