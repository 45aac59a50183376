// SPDX-License-Identifier: GPL-2.0-or-later
// The media preview's player on Qt Multimedia (QMediaPlayer; on Debian it
// plays MPEG-1 system streams through GStreamer).
#pragma once

#include "ui/media_player.h"

#include <memory>

class QAudioOutput;
class QMediaPlayer;
class QObject;

namespace kestrel::ui {

class QtMediaPlayer : public MediaPlayer {
public:
    // Files that last at least this long step by 5 seconds.
    static constexpr double kLargeStepSeconds = 60.0;

    // `videoOutput`: a QVideoSink (or QVideoWidget), or null for sound only.
    // `withSound`: false leaves the sound out (tests on machines without
    // an audio device).
    explicit QtMediaPlayer(QObject* videoOutput, bool withSound = true);
    ~QtMediaPlayer() override;

    void open(const QString& path) override;
    void play() override;
    void pause() override;
    void stop() override;
    double position() const override;
    void setPosition(double seconds) override;
    double duration() const override;
    PlayState playState() const override;
    bool largeSteps() const override;

    QMediaPlayer* player() const { return m_player.get(); }

private:
    std::unique_ptr<QAudioOutput> m_audio;
    std::unique_ptr<QMediaPlayer> m_player;
};

} // namespace kestrel::ui
