// SPDX-License-Identifier: GPL-2.0-or-later
// Message boxes and file dialogs of the window, replaceable so that tests
// can script them: a Prompter that shows its boxes on the GUI thread, and
// the window's services with their default (real dialog) forms.
#pragma once

#include "pipeline/reporting.h"
#include "ui/media_player.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QUrl;
class QWidget;

namespace kestrel::ui {

class OptionsDialog;
class VideoCdDialog;
class VideoView;

struct WindowServices {
    // The chosen files, or none when the dialog was cancelled.
    std::function<QStringList(QWidget* parent)> chooseSourceFiles;
    // The chosen folder, or an empty text when the dialog was cancelled.
    std::function<QString(QWidget* parent)> chooseFolder;
    // A save dialog: the chosen file (which may not exist yet), or an empty
    // text when the dialog was cancelled.
    std::function<QString(QWidget* parent)> chooseMpegFile;
    // Shows one box and returns the user's answer.
    std::function<BoxAnswer(QWidget* parent, const BoxRequest& request)> showBox;
    // Runs the Options dialog; true after OK.
    std::function<bool(OptionsDialog& dialog)> runOptions;
    // Runs the "Make Video CD" dialog; true after OK.
    std::function<bool(VideoCdDialog& dialog)> runVideoCd;
    // Opens a web address or a local file in the desktop's default program.
    std::function<bool(const QUrl& url)> openUrl;
    // Makes the preview's player, showing its picture in `video`; called
    // when the first file is played.
    std::function<std::unique_ptr<MediaPlayer>(VideoView* video)> makePlayer;
    // Tells the desktop that a batch has ended: a desktop notification, or
    // the tray's message where there is no notification service but a
    // tray; nothing otherwise (the log tells it as well).
    std::function<void(QWidget* parent, const QString& title, const QString& text)> notify;
    // The batch's progress (0..1) on the window's taskbar entry, where the
    // desktop shows one; `visible` false takes it away.
    std::function<void(double progress, bool visible)> taskbarProgress;

    // Fills every empty member with the real dialog.
    void completeWithDefaults();
};

// File dialog filters.
inline constexpr const char* kAviDialogFilter =
    "Video files (*.avi *.AVI *.mp4 *.MP4 *.m4v *.M4V *.mov *.MOV *.3gp *.3GP *.mkv *.MKV *.webm "
    "*.WEBM *.ts *.TS *.m2ts *.M2TS *.mts *.MTS *.mpg *.MPG *.mpeg *.MPEG *.vob *.VOB *.flv *.FLV "
    "*.wmv *.WMV *.asf *.ASF *.ogv *.OGV *.ogg *.OGG *.dv *.DV);;All files (*)";
inline constexpr const char* kMpegDialogFilter = "MPEG files (*.mpg *.MPG);;All files (*)";

BoxAnswer showMessageBox(QWidget* parent, const BoxRequest& request);
// The output file's save dialog: a new name may be typed; an existing file
// is not questioned here (Add and Edit ask about it).
QString chooseMpegSaveFile(QWidget* parent);

// A Prompter for code running on the GUI thread (Add, Edit, the Options
// dialog): asks through the services at once.
class GuiPrompter : public Prompter {
public:
    GuiPrompter(QWidget* parent, const WindowServices& services)
        : m_parent(parent), m_services(services)
    {
    }
    BoxAnswer ask(const BoxRequest& request) override
    {
        return m_services.showBox(m_parent, request);
    }

private:
    QWidget* m_parent;
    const WindowServices& m_services;
};

} // namespace kestrel::ui
