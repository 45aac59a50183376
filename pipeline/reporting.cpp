// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/reporting.h"

#include "pipeline/preview_image.h"

#include <cstdio>

namespace kestrel {

std::string cleanLogLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n')
            line.push_back(c);
    }
    return line;
}

void EncoderOwner::onEncoderFailed()
{
    ask(BoxRequest{"Some problem in sub program...", kAppTitle, BoxIcon::None, BoxButtons::Ok,
                   MessageId::StageFailed});
    stopRequested.store(true);
    closePending.store(true);
}

void EncoderOwner::onLogLine(const std::string& line, MessageId id)
{
    if (m_observer)
        m_observer->onLogLine(line, id);
}

void EncoderOwner::onStatus(std::string_view text)
{
    if (m_observer)
        m_observer->onStatus(text);
}

void EncoderOwner::onProgress(int percent)
{
    if (m_observer)
        m_observer->onProgress(percent);
}

BoxAnswer EncoderOwner::onMessageBox(std::string_view text, std::string_view title, BoxIcon icon,
                                     BoxButtons buttons, MessageId id)
{
    if (!m_prompter)
        return defaultAnswer(buttons);
    return m_prompter->ask(BoxRequest{std::string(text), std::string(title), icon, buttons, id});
}

void EncoderOwner::onPreview(const PreviewFrame& frame)
{
    if (!m_observer || !m_observer->wantsPreview())
        return;
    PreviewImage image;
    if (convertPreviewFrame(frame, &image))
        m_observer->onPreview(image);
}

void EncoderOwner::onStageStart(std::string_view stage)
{
    if (m_observer)
        m_observer->onStageStart(stage);
}

void StageReporter::ReportLog(std::string_view text, MessageId id)
{
    if (m_owner)
        m_owner->AppendLogLine(text, id);
}

void StageReporter::ReportFailure()
{
    if (m_owner)
        m_owner->onEncoderFailed();
}

void StageReporter::ReportStatus(std::string_view text)
{
    if (m_owner)
        m_owner->onStatus(text);
}

void StageReporter::setProgress(int percent)
{
    if (m_owner)
        m_owner->onProgress(percent);
}

bool StageReporter::stopSignalled()
{
    return m_owner && m_owner->stopEvent.poll();
}

void StageReporter::pump()
{
    if (m_owner)
        m_owner->onPump();
}

BoxAnswer StageReporter::messageBox(std::string_view text, BoxIcon icon, BoxButtons buttons,
                                    std::string_view title)
{
    return messageBox(MessageId::None, text, icon, buttons, title);
}

BoxAnswer StageReporter::messageBox(MessageId id, std::string_view text, BoxIcon icon,
                                    BoxButtons buttons, std::string_view title)
{
    if (!m_owner)
        return defaultAnswer(buttons);
    return m_owner->onMessageBox(text, title, icon, buttons, id);
}

void StageReporter::preview(const PreviewFrame& frame)
{
    if (m_owner)
        m_owner->onPreview(frame);
}

const char* StageReporter::format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_buffer, sizeof m_buffer, format, args);
    va_end(args);
    return m_buffer;
}

} // namespace kestrel
