// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/preview_controller.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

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

void PreviewController::tellPosition()
{
    emit positionChanged(m_player.position(), m_player.duration());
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
    const std::optional<QByteArray> target =
        m_host.selectedTarget ? m_host.selectedTarget() : std::nullopt;
    if (!target)
        return;
    emit mainCommandsEnabled(false);
    emit playEnabled(false);
    emit sortingAllowed(false);
    // The name as bytes: a job's target need not be UTF-8.
    namespace fs = std::filesystem;
    const fs::path file(target->toStdString());
    std::error_code error;
    const bool found = !target->isEmpty() && fs::is_regular_file(file, error);
    const std::uintmax_t size = found ? fs::file_size(file, error) : 0;
    if (!found || error) {
        if (m_host.showMessage)
            m_host.showMessage(QStringLiteral("Mpeg file not found!"));
        emit mainCommandsEnabled(true);
        emit playEnabled(true);
        emit sortingAllowed(true);
        return;
    }
    m_length = double(size);
    m_player.stop();
    m_player.open(QByteArray());
    const std::string absolute = fs::absolute(file, error).string();
    m_player.open(error ? *target : QByteArray::fromStdString(absolute));
    setState(Playing);
    m_poll.start();
    tellPosition();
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
    m_player.open(QByteArray());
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
    tellPosition();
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
    tellPosition();
}

void PreviewController::first()
{
    if (m_state == Stopped)
        return;
    m_player.pause();
    m_player.setPosition(0);
    setState(PausedBack);
    emit playEnabled(true);
    tellPosition();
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
    tellPosition();
}

void PreviewController::seek(double seconds)
{
    if (m_state == Stopped)
        return;
    const double duration = m_player.duration();
    const double at = std::max(seconds, 0.0);
    m_player.setPosition(duration > 0 ? std::min(at, duration) : at);
    tellPosition();
}

void PreviewController::timerTick(int id)
{
    if (id == kPollTimer) {
        if (m_state != Stopped && m_player.playState() == MediaPlayer::PlayState::Stopped)
            stop();
        else if (m_state != Stopped)
            tellPosition();
    } else if (id == kFollowUpTimer) {
        m_followUp.stop();
        back();
        forward();
    }
}

} // namespace kestrel::ui
