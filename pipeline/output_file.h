// SPDX-License-Identifier: GPL-2.0-or-later
// A finished file appears under its name only when it is complete: it is
// written under a temporary name beside the target (same folder, so the
// rename cannot cross file systems) and renamed over the target at the end.
// Until then an existing target stays as it was.
#pragma once

#include <string>

namespace kestrel {

class TemporaryOutput {
public:
    TemporaryOutput() = default;
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;
    // Removes the temporary file unless it was committed.
    ~TemporaryOutput() { discard(); }

    // Creates "<target>.part-XXXXXX" exclusively, with the mode a new file
    // gets (0666 less the umask). False with *error set when the folder
    // refuses.
    bool create(const std::string& targetPath, std::string* error);
    const std::string& path() const { return m_path; }

    // Renames the temporary file over the target. False with *error set
    // (and the temporary file removed) when that fails.
    bool commit(std::string* error);
    void discard();

private:
    std::string m_path;
    std::string m_target;
};

// A write beyond the process's file-size limit fails with EFBIG, reported
// like a full disk, instead of killing the process with SIGXFSZ.
void ignoreFileSizeSignal();

} // namespace kestrel
