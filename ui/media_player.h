// SPDX-License-Identifier: GPL-2.0-or-later
// The player behind the media preview, reduced to the operations the
// preview makes: open (an empty name closes), play, pause, stop, a position
// in seconds that can be read and set, the duration, the play state and the
// step size. The Qt Multimedia adapter is QtMediaPlayer; tests script one.
#pragma once

#include <QByteArray>

namespace kestrel::ui {

class MediaPlayer {
public:
    enum class PlayState { Stopped = 0, Paused = 1, Playing = 2 };

    virtual ~MediaPlayer() = default;

    // Opens the file and starts playing it; an empty name closes the file.
    // The name is the file system's own bytes, which need not be UTF-8.
    virtual void open(const QByteArray& path) = 0;
    // Resumes after pause().
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    // Seconds from the start. A position beyond the end must be tolerated
    // (the player goes to the end).
    virtual double position() const = 0;
    virtual void setPosition(double seconds) = 0;
    // Seconds; 0 while unknown.
    virtual double duration() const = 0;
    // Stopped once playback has ended by itself or by stop().
    virtual PlayState playState() const = 0;
    // True when Previous and Next move 5 seconds, false for 1 second.
    virtual bool largeSteps() const = 0;
};

} // namespace kestrel::ui
