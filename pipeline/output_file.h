// SPDX-License-Identifier: GPL-2.0-or-later
// Files a conversion writes. Every one is created exclusively, without
// following a link, under a hidden name that says whose it is
// (".film.mpg.kestrel-XXXXXX.m1v"), and from then on used only through the
// descriptor that created it: a name swapped for a link or another file in a
// shared folder is never written. A finished target appears under its name
// only when it is complete, by a rename over a name that is absent or a
// regular file (never a device, FIFO, socket, folder or link).
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace kestrel {

// A file made beside a target: ".<target name>.kestrel-XXXXXX<suffix>",
// mode 0666 less the umask, opened for reading and writing. Removed by the
// destructor (by its name, only while the name is still this file) unless
// it was committed.
class TemporaryOutput {
public:
    TemporaryOutput() = default;
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;
    ~TemporaryOutput() { discard(); }

    // Creates the file beside targetPath. False with *error set (naming
    // the folder and the system's reason) when the folder refuses.
    bool create(const std::string& targetPath, std::string* error, const char* suffix = ".part");
    const std::string& path() const { return m_path; }
    int fd() const { return m_fd; }

    // Renames the file over the target, when the target name is absent or a
    // regular file and the temporary name still holds this file. False with
    // *error set (and the temporary file removed) otherwise.
    bool commit(std::string* error);
    void discard();

private:
    std::string m_path;
    std::string m_target;
    int m_fd = -1;
};

// The files a driver made for its stages, by the names it gives them. A
// stage that opens one of these names gets the driver's file instead of
// opening the name again.
class StageFiles {
public:
    void add(const std::string& path, int fd) { m_files[path] = fd; }
    int find(const std::string& path) const
    {
        const auto found = m_files.find(path);
        return found == m_files.end() ? -1 : found->second;
    }

private:
    std::map<std::string, int> m_files;
};

// Opens a stage's file: the driver's file when `files` holds the name
// (emptied for writing, from its start for reading), else the name itself -
// for writing created or emptied without following a link (a regular file
// or a device; a FIFO is refused), for reading without waiting and only
// when it is a regular file.
// Null with errno set when it cannot be opened.
std::FILE* openStageFileForWriting(const StageFiles* files, const std::string& path);
std::FILE* openStageFileForReading(const StageFiles* files, const std::string& path);

// Opens a file for reading without blocking on a FIFO or device: -1 with
// errno set (EINVAL for a file that is not a regular one) unless it is a
// regular file. The descriptor is left blocking for the reads.
int openRegularForReading(const std::string& path);

// Removes the files TemporaryOutput made beside `targetPath` for processes
// of this host that no longer run (killed before they could clean up), and
// only those: regular files of this user, named as TemporaryOutput names
// them, whose process and host the name records. Returns how many it
// removed. A later run of the same job calls it.
int removeDeadTemporaries(const std::string& targetPath);
// The same for every target in the folder.
int removeDeadTemporariesIn(const std::string& folder);

// A write beyond the process's file-size limit fails with EFBIG, reported
// like a full disk, instead of killing the process with SIGXFSZ.
void ignoreFileSizeSignal();

} // namespace kestrel
