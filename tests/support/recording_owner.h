// SPDX-License-Identifier: GPL-2.0-or-later
// An owner for tests: records everything the stages report and answers
// message boxes from a script (default: Yes / OK).
#pragma once

#include "pipeline/reporting.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::testing {

struct RecordedBox {
    std::string text;
    std::string title;
    BoxIcon icon;
    BoxButtons buttons;
    MessageId id = MessageId::None;
};

class RecordingOwner : public EncoderOwner {
public:
    void onLogLine(const std::string& line, MessageId id) override
    {
        logLines.push_back(line);
        logIds.push_back(id);
    }
    void onStatus(std::string_view text) override { statuses.emplace_back(text); }
    void onProgress(int percent) override { progress.push_back(percent); }
    BoxAnswer onMessageBox(std::string_view text, std::string_view title, BoxIcon icon,
                           BoxButtons buttons, MessageId id) override;

    // True when some log line contains the text.
    bool logged(std::string_view text) const;
    // The id the first log line containing the text came with; nothing
    // when no line contains it.
    std::optional<MessageId> loggedId(std::string_view text) const;

    std::vector<std::string> logLines;
    std::vector<MessageId> logIds; // beside logLines
    std::vector<std::string> statuses;
    std::vector<int> progress;
    std::vector<RecordedBox> boxes;
    std::deque<BoxAnswer> answers; // consumed by Yes/No boxes; Yes when empty
    // Called with every box while it is "shown".
    std::function<void(const RecordedBox&)> whileShown;
};

// A fresh directory under the system's temporary folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::string file(std::string_view name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Path of a shared AVI fixture.
std::string fixturePath(std::string_view name);

// The bytes of a file; empty when it cannot be read.
std::string fileContents(const std::string& path);

} // namespace kestrel::testing
