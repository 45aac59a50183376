// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/recording_owner.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace kestrel::testing {

BoxAnswer RecordingOwner::onMessageBox(std::string_view text, std::string_view title, BoxIcon icon,
                                       BoxButtons buttons, MessageId id)
{
    boxes.push_back({std::string(text), std::string(title), icon, buttons, id});
    if (whileShown)
        whileShown(boxes.back());
    if (buttons == BoxButtons::Ok)
        return BoxAnswer::Ok;
    if (answers.empty())
        return BoxAnswer::Yes;
    BoxAnswer answer = answers.front();
    answers.pop_front();
    return answer;
}

bool RecordingOwner::logged(std::string_view text) const
{
    for (const auto& line : logLines) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

std::optional<MessageId> RecordingOwner::loggedId(std::string_view text) const
{
    for (std::size_t i = 0; i < logLines.size(); ++i) {
        if (logLines[i].find(text) != std::string::npos)
            return i < logIds.size() ? logIds[i] : MessageId::None;
    }
    return std::nullopt;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary directory");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string fixturePath(std::string_view name)
{
    return std::string(KESTREL_FIXTURES) + "/avi/" + std::string(name);
}

std::string fileContents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace kestrel::testing
