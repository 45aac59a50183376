// SPDX-License-Identifier: GPL-2.0-or-later
// The media preview's state machine: the seven transport commands, the
// 100 ms poll that notices the end of playback (timer 1) and the follow-up
// after Last (timer 2). It drives a MediaPlayer and tells the window which
// commands to enable; it never touches a widget itself.
#pragma once

#include "ui/media_player.h"

#include <QObject>
#include <QTimer>
#include <functional>
#include <optional>

namespace kestrel::ui {

class PreviewController : public QObject {
    Q_OBJECT
public:
    // The values of `previewState`.
    enum State {
        Playing = 1,
        Paused = 2,        // by Pause
        Stopped = 3,       // no file open
        PausedBack = 4,    // after Previous or First
        PausedForward = 5, // after Next or Last
    };
    static constexpr int kPollMs = 100;
    static constexpr int kPollTimer = 1;
    static constexpr int kFollowUpTimer = 2;

    struct Host {
        // The target path of the one selected job, as the file system's
        // bytes; nothing when the view shows only the placeholder or not
        // exactly one row is selected.
        std::function<std::optional<QByteArray>()> selectedTarget;
        // A message box with an OK button.
        std::function<void(const QString& text)> showMessage;
    };

    PreviewController(MediaPlayer& player, Host host, QObject* parent = nullptr);

    State state() const { return m_state; }
    bool fileOpen() const { return m_state != Stopped; }
    // The size in bytes of the file Play opened.
    double length() const { return m_length; }
    bool pollActive() const { return m_poll.isActive(); }
    bool followUpActive() const { return m_followUp.isActive(); }
    int pollInterval() const { return m_poll.interval(); }
    int followUpInterval() const { return m_followUp.interval(); }

public slots:
    void play();
    void pause();
    void stop();
    void first();
    void back();
    void forward();
    void last();
    // The seek bar: moves to `seconds` (within the film) and keeps playing
    // or pausing as before; nothing while no file is open.
    void seek(double seconds);
    // What a tick of timer 1 or 2 does.
    void timerTick(int id);

signals:
    // Add, Edit, Delete and Convert.
    void mainCommandsEnabled(bool on);
    void playEnabled(bool on);
    // Sorting by a column title is allowed only while no file is open.
    void sortingAllowed(bool on);
    void stateChanged(int state);
    // For the seek bar and the time display: sent at every poll and after
    // every move, in seconds (the duration 0 while unknown).
    void positionChanged(double position, double duration);

private:
    void setState(State state);
    void tellPosition();
    int stepSeconds() const { return m_player.largeSteps() ? 5 : 1; }

    MediaPlayer& m_player;
    Host m_host;
    State m_state = Stopped;
    double m_length = 0;
    QTimer m_poll;
    QTimer m_followUp;
};

} // namespace kestrel::ui
