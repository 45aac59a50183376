// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/gui_prompter.h"

#include "ui/desktop_notices.h"
#include "ui/disc_maker.h"
#include "ui/options_dialog.h"
#include "ui/qt_media_player.h"
#include "ui/video_view.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVideoSink>

namespace kestrel::ui {

BoxAnswer showMessageBox(QWidget* parent, const BoxRequest& request)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (request.icon) {
    case BoxIcon::None:
        break;
    case BoxIcon::Information:
        icon = QMessageBox::Information;
        break;
    case BoxIcon::Exclamation:
        icon = QMessageBox::Warning;
        break;
    case BoxIcon::Error:
        icon = QMessageBox::Critical;
        break;
    case BoxIcon::Question:
        icon = QMessageBox::Question;
        break;
    }
    const bool yesNo = request.buttons == BoxButtons::YesNo;
    // exec() blocks in its own event loop until the user answers, so the box can live on the
    // stack.
    QMessageBox box(icon, QString::fromStdString(request.title),
                    QString::fromUtf8(request.text.data(), qsizetype(request.text.size())),
                    yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    const int answer = box.exec();
    // A box with a single button has one possible answer, however it was closed.
    if (!yesNo)
        return BoxAnswer::Ok;
    // Whatever is not an explicit Yes counts as No.
    return answer == QMessageBox::Yes ? BoxAnswer::Yes : BoxAnswer::No;
}

QString chooseMpegSaveFile(QWidget* parent)
{
    QFileDialog dialog(parent, QStringLiteral("Output file"), QString(),
                       QString::fromLatin1(kMpegDialogFilter));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setDefaultSuffix(QStringLiteral("mpg"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().constFirst();
}

void WindowServices::completeWithDefaults()
{
    if (!chooseSourceFiles) {
        chooseSourceFiles = [](QWidget* parent) {
            return QFileDialog::getOpenFileNames(parent, QStringLiteral("Add files"), QString(),
                                                 kAviDialogFilter);
        };
    }
    if (!chooseFolder) {
        chooseFolder = [](QWidget* parent) {
            return QFileDialog::getExistingDirectory(parent, QStringLiteral("Add folder"));
        };
    }
    if (!chooseMpegFile)
        chooseMpegFile = chooseMpegSaveFile;
    if (!showBox)
        showBox = showMessageBox;
    if (!runOptions)
        runOptions = [](OptionsDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
    if (!runVideoCd)
        runVideoCd = [](VideoCdDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
    if (!openUrl)
        openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    if (!notify) {
        notify = [](QWidget* parent, const QString& title, const QString& text) {
            if (sendDesktopNotification(title, text))
                return;
            if (!parent || !QSystemTrayIcon::isSystemTrayAvailable())
                return;
            auto* tray = parent->findChild<QSystemTrayIcon*>();
            if (!tray) {
                tray = new QSystemTrayIcon(parent->windowIcon(), parent);
                tray->setToolTip(parent->windowTitle());
            }
            tray->show();
            tray->showMessage(title, text, QSystemTrayIcon::Information);
        };
    }
    if (!taskbarProgress)
        taskbarProgress = sendTaskbarProgress;
    if (!makePlayer) {
        makePlayer = [](VideoView* video) -> std::unique_ptr<MediaPlayer> {
            return std::make_unique<QtMediaPlayer>(video->sink());
        };
    }
}

} // namespace kestrel::ui
