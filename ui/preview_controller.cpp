// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/preview_controller.h"

#include <QFileInfo>

namespace kestrel::ui {

PreviewController::PreviewController(MediaPlayer& player, Host host, QObject* parent)
    : QObject(parent), m_player(player), m_host(std::move(host))
{
    m_poll.setInterval(kPollMs);
    m_followUp.setInterval(kPollMs);
    connect(&m_poll, &QTimer::timeout, this, [this] { timerTick(kPollTimer); });
    connect(&m_followUp, &QTimer::timeout, this, [this] { timerTick(kFollowUpTimer); });
}

void PreviewController::setState(State state)
{
    if (state == m_state)
        return;
    m_state = state;
    emit stateChanged(int(state));
}

void PreviewController::play()
{
    switch (m_state) {
    case Playing:
        return;
    case Paused:
    case PausedBack:
    case PausedForward:
        m_player.play();
        setState(Playing);
        emit playEnabled(false);
        return;
    case Stopped:
        break;
    }
    const std::optional<QString> target =
        m_host.selectedTarget ? m_host.selectedTarget() : std::nullopt;
    if (!target)
        return;
    emit mainCommandsEnabled(false);
    emit playEnabled(false);
    emit sortingAllowed(false);
    const QFileInfo file(*target);
    if (target->isEmpty() || !file.isFile()) {
        if (m_host.showMessage)
            m_host.showMessage(QStringLiteral("Mpeg file not found!"));
        emit mainCommandsEnabled(true);
        emit playEnabled(true);
        emit sortingAllowed(true);
        return;
    }
    m_length = double(file.size());
    m_player.stop();
    m_player.open(QString());
    m_player.open(file.absoluteFilePath());
    setState(Playing);
    m_poll.start();
}

void PreviewController::pause()
{
    if (m_state != Playing)
        return;
    m_player.pause();
    setState(Paused);
    emit playEnabled(true);
}

void PreviewController::stop()
{
    if (m_state == Stopped)
        return;
    m_poll.stop();
    // Timer 2 would otherwise step a closed file.
    m_followUp.stop();
    m_player.stop();
    m_player.open(QString());
    emit sortingAllowed(true);
    emit mainCommandsEnabled(true);
    emit playEnabled(true);
    setState(Stopped);
}

void PreviewController::back()
{
    if (m_state == Stopped)
        return;
    m_player.pause();
    const int position = int(m_player.position());
    const int step = stepSeconds();
    if (position - step >= 0)
        m_player.setPosition(position - step);
    setState(PausedBack);
    emit playEnabled(true);
}

void PreviewController::forward()
{
    if (m_state == Stopped)
        return;
    const int duration = int(m_player.duration());
    m_player.pause();
    const int position = int(m_player.position());
    const int step = stepSeconds();
    if (position + step <= duration)
        m_player.setPosition(position + step);
    setState(PausedForward);
    emit playEnabled(true);
}

void PreviewController::first()
{
    if (m_state == Stopped)
        return;
    m_player.pause();
    m_player.setPosition(0);
    setState(PausedBack);
    emit playEnabled(true);
}

void PreviewController::last()
{
    if (m_state == Stopped)
        return;
    m_player.pause();
    // The file's size stands in for a position surely past the end; the
    // follow-up steps back to a whole second inside the file.
    m_player.setPosition(m_length);
    setState(PausedForward);
    emit playEnabled(true);
    m_followUp.start();
}

void PreviewController::timerTick(int id)
{
    if (id == kPollTimer) {
        if (m_state != Stopped && m_player.playState() == MediaPlayer::PlayState::Stopped)
            stop();
    } else if (id == kFollowUpTimer) {
        m_followUp.stop();
        back();
        forward();
    }
}

} // namespace kestrel::ui
