// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/reporting.h"

#include "pipeline/preview_image.h"

#include <cstdio>

namespace kestrel {

std::string CleanLogLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n')
            line.push_back(c);
    }
    return line;
}

void EncoderOwner::OnEncoderFailed()
{
    OnMessageBox("Some problem in sub program...", kAppTitle, BoxIcon::None, BoxButtons::Ok);
    stopRequested.store(true);
    closePending.store(true);
}

void EncoderOwner::OnLogLine(const std::string& line)
{
    if (m_observer)
        m_observer->onLogLine(line);
}

void EncoderOwner::OnStatus(std::string_view text)
{
    if (m_observer)
        m_observer->onStatus(text);
}

void EncoderOwner::OnProgress(int percent)
{
    if (m_observer)
        m_observer->onProgress(percent);
}

BoxAnswer EncoderOwner::OnMessageBox(std::string_view text, std::string_view title, BoxIcon icon,
                                     BoxButtons buttons)
{
    if (!m_prompter)
        return defaultAnswer(buttons);
    return m_prompter->ask(BoxRequest{std::string(text), std::string(title), icon, buttons});
}

void EncoderOwner::OnPreview(const PreviewFrame& frame)
{
    if (!m_observer || !m_observer->wantsPreview())
        return;
    PreviewImage image;
    if (convertPreviewFrame(frame, &image))
        m_observer->onPreview(image);
}

void EncoderOwner::OnStageStart(std::string_view stage)
{
    if (m_observer)
        m_observer->onStageStart(stage);
}

void StageReporter::ReportLog(std::string_view text)
{
    if (owner_)
        owner_->AppendLogLine(text);
}

void StageReporter::ReportFailure()
{
    if (owner_)
        owner_->OnEncoderFailed();
}

void StageReporter::ReportStatus(std::string_view text)
{
    if (owner_)
        owner_->OnStatus(text);
}

void StageReporter::SetProgress(int percent)
{
    if (owner_)
        owner_->OnProgress(percent);
}

bool StageReporter::StopSignalled()
{
    return owner_ && owner_->stopEvent.Poll();
}

void StageReporter::Pump()
{
    if (owner_)
        owner_->OnPump();
}

BoxAnswer StageReporter::MessageBox(std::string_view text, BoxIcon icon, BoxButtons buttons,
                                    std::string_view title)
{
    if (!owner_)
        return defaultAnswer(buttons);
    return owner_->OnMessageBox(text, title, icon, buttons);
}

void StageReporter::Preview(const PreviewFrame& frame)
{
    if (owner_)
        owner_->OnPreview(frame);
}

const char* StageReporter::Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer_, sizeof buffer_, format, args);
    va_end(args);
    return buffer_;
}

} // namespace kestrel
