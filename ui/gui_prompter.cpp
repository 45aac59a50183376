// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/gui_prompter.h"

#include "ui/options_dialog.h"
#include "ui/qt_media_player.h"
#include "ui/video_view.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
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
    QMessageBox box(icon, QString::fromStdString(request.title),
                    QString::fromUtf8(request.text.data(), qsizetype(request.text.size())),
                    yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    const int answer = box.exec();
    if (!yesNo)
        return BoxAnswer::Ok;
    return answer == QMessageBox::Yes ? BoxAnswer::Yes : BoxAnswer::No;
}

void WindowServices::completeWithDefaults()
{
    if (!chooseAviFile) {
        chooseAviFile = [](QWidget* parent) {
            return QFileDialog::getOpenFileName(parent, QString(), QString(), kAviDialogFilter);
        };
    }
    if (!chooseMpegFile) {
        chooseMpegFile = [](QWidget* parent) {
            return QFileDialog::getOpenFileName(parent, QString(), QString(), kMpegDialogFilter);
        };
    }
    if (!showBox)
        showBox = showMessageBox;
    if (!runOptions)
        runOptions = [](OptionsDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
    if (!openUrl)
        openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    if (!makePlayer) {
        makePlayer = [](VideoView* video) -> std::unique_ptr<MediaPlayer> {
            return std::make_unique<QtMediaPlayer>(video->sink());
        };
    }
}

} // namespace kestrel::ui
