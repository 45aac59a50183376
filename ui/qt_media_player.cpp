// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/qt_media_player.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>
#include <algorithm>

namespace kestrel::ui {

QtMediaPlayer::QtMediaPlayer(QObject* videoOutput, bool withSound)
    : m_player(std::make_unique<QMediaPlayer>())
{
    if (withSound) {
        m_audio = std::make_unique<QAudioOutput>();
        m_player->setAudioOutput(m_audio.get());
    }
    if (videoOutput)
        m_player->setVideoOutput(videoOutput);
}

QtMediaPlayer::~QtMediaPlayer()
{
    m_player->stop();
    m_player->setSource(QUrl());
    // The player refers to the audio output; it goes first.
    m_player.reset();
}

void QtMediaPlayer::open(const QString& path)
{
    if (path.isEmpty()) {
        m_player->setSource(QUrl());
        return;
    }
    m_player->setSource(QUrl::fromLocalFile(path));
    m_player->play();
}

void QtMediaPlayer::play()
{
    m_player->play();
}

void QtMediaPlayer::pause()
{
    m_player->pause();
}

void QtMediaPlayer::stop()
{
    m_player->stop();
}

double QtMediaPlayer::position() const
{
    return double(m_player->position()) / 1000.0;
}

void QtMediaPlayer::setPosition(double seconds)
{
    // Beyond the end the player stays at the end.
    const qint64 end = m_player->duration();
    qint64 ms = qint64(std::clamp(seconds, 0.0, 1e9) * 1000.0);
    if (end > 0)
        ms = std::min(ms, end);
    m_player->setPosition(ms);
}

double QtMediaPlayer::duration() const
{
    return double(m_player->duration()) / 1000.0;
}

MediaPlayer::PlayState QtMediaPlayer::playState() const
{
    switch (m_player->playbackState()) {
    case QMediaPlayer::PlayingState:
        return PlayState::Playing;
    case QMediaPlayer::PausedState:
        return PlayState::Paused;
    case QMediaPlayer::StoppedState:
        break;
    }
    return PlayState::Stopped;
}

bool QtMediaPlayer::largeSteps() const
{
    return duration() >= kLargeStepSeconds;
}

} // namespace kestrel::ui
