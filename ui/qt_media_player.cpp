// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/qt_media_player.h"

#include <QAudioOutput>
#include <QFile>
#include <QMediaPlayer>
#include <QTemporaryDir>
#include <QUrl>
#include <algorithm>
#include <unistd.h>

namespace kestrel::ui {

namespace {

// A position past the end is taken as the last moment of the film.
constexpr qint64 kEndMarginMs = 1;
// How long a pause takes to settle before a seek stops waiting for it
// (measured: 20 ms was enough in every try on an idle machine, the next
// turn of the event loop in most; a loaded one or a sanitizer build needs
// more). The move shows this much later; the window is free meanwhile.
constexpr qint64 kPauseSettleMs = 100;

} // namespace

QtMediaPlayer::QtMediaPlayer(QObject* videoOutput, bool withSound)
    : m_player(std::make_unique<QMediaPlayer>())
{
    if (withSound) {
        m_audio = std::make_unique<QAudioOutput>();
        m_player->setAudioOutput(m_audio.get());
    }
    if (videoOutput)
        m_player->setVideoOutput(videoOutput);
    // A seek made while a pause is still settling waits for it, about
    // 0.3 s on the window's thread (First, Previous, Next and Last all pause,
    // then move): a seek waits a little after a pause, and for the length.
    m_seek.setSingleShot(true);
    QObject::connect(&m_seek, &QTimer::timeout, m_player.get(), [this] { seekNow(); });
    QObject::connect(m_player.get(), &QMediaPlayer::durationChanged, m_player.get(),
                     [this](qint64 end) {
                         if (m_pendingMs >= 0 && end > 0)
                             m_seek.start(0);
                     });
}

void QtMediaPlayer::seekNow()
{
    const qint64 end = m_player->duration();
    if (m_pendingMs < 0 || end <= 0)
        return;
    const qint64 ms = std::min(m_pendingMs, end - kEndMarginMs);
    m_pendingMs = -1;
    m_player->setPosition(std::max<qint64>(ms, 0));
}

QtMediaPlayer::~QtMediaPlayer()
{
    m_player->stop();
    m_player->setSource(QUrl());
    // The player refers to the audio output; it goes first.
    m_player.reset();
}

void QtMediaPlayer::open(const QByteArray& path)
{
    m_pendingMs = -1;
    m_seek.stop();
    if (path.isEmpty()) {
        m_player->setSource(QUrl());
        m_linkDir.reset();
        return;
    }
    QString name = QFile::decodeName(path);
    m_linkDir.reset();
    if (QFile::encodeName(name) != path) {
        auto folder = std::make_unique<QTemporaryDir>();
        const QString link = folder->filePath(QStringLiteral("preview.mpg"));
        if (folder->isValid() &&
            ::symlink(path.constData(), QFile::encodeName(link).constData()) == 0) {
            name = link;
            m_linkDir = std::move(folder);
        }
    }
    m_player->setSource(QUrl::fromLocalFile(name));
    m_player->play();
}

QString QtMediaPlayer::linkPath() const
{
    return m_linkDir ? m_linkDir->filePath(QStringLiteral("preview.mpg")) : QString();
}

void QtMediaPlayer::play()
{
    m_player->play();
}

void QtMediaPlayer::pause()
{
    if (m_player->playbackState() == QMediaPlayer::PausedState)
        return;
    m_player->pause();
    m_sincePause.start();
}

void QtMediaPlayer::stop()
{
    m_pendingMs = -1;
    m_seek.stop();
    m_player->stop();
}

double QtMediaPlayer::position() const
{
    if (m_pendingMs >= 0)
        return double(m_pendingMs) / 1000.0;
    return double(m_player->position()) / 1000.0;
}

void QtMediaPlayer::setPosition(double seconds)
{
    // Beyond the end the player stays at the end; the position reads as
    // asked at once.
    qint64 ms = qint64(std::clamp(seconds, 0.0, 1e9) * 1000.0);
    const qint64 end = m_player->duration();
    if (end > 0)
        ms = std::max<qint64>(std::min(ms, end - kEndMarginMs), 0);
    m_pendingMs = ms;
    if (end > 0) {
        const qint64 settled = m_sincePause.isValid() ? kPauseSettleMs - m_sincePause.elapsed() : 0;
        m_seek.start(int(std::clamp<qint64>(settled, 0, kPauseSettleMs)));
    }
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
