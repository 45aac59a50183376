// SPDX-License-Identifier: GPL-2.0-or-later
// The media preview's player on Qt Multimedia (QMediaPlayer; on Debian it
// plays MPEG-1 system streams through GStreamer).
#pragma once

#include "ui/media_player.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtGlobal>
#include <memory>

class QAudioOutput;
class QMediaPlayer;
class QObject;
class QTemporaryDir;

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

    // A name that is not UTF-8 cannot travel in the player's address; it
    // is played through a link with a plain name in a folder of its own.
    void open(const QByteArray& path) override;
    void play() override;
    void pause() override;
    void stop() override;
    double position() const override;
    void setPosition(double seconds) override;
    double duration() const override;
    PlayState playState() const override;
    bool largeSteps() const override;

    QMediaPlayer* player() const { return m_player.get(); }
    // The link the file plays through, or an empty text.
    QString linkPath() const;

private:
    void seekNow();

    std::unique_ptr<QAudioOutput> m_audio;
    std::unique_ptr<QMediaPlayer> m_player;
    std::unique_ptr<QTemporaryDir> m_linkDir;
    // A position asked for and not yet sent to the player (ms), or -1.
    qint64 m_pendingMs = -1;
    QTimer m_seek;
    QElapsedTimer m_sincePause;
};

} // namespace kestrel::ui
