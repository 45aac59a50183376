// SPDX-License-Identifier: GPL-2.0-or-later
// The folders beside a job list that its processes share (claims, logs) and
// the files in them (the lock, claims, logs). They may sit in a folder
// others can write to, so a folder is used only when it is a real folder
// (no link) that nobody but its owner's side can rearrange, and a file in it
// is opened without following a link and without waiting on a FIFO. Modes
// follow the umask, so that a group can share a farm folder.
#pragma once

#include <string>
#include <sys/types.h>

namespace kestrel {

// Opens the folder (made first when `create` and it is missing, 0777 less
// the umask) with O_DIRECTORY | O_NOFOLLOW. Refused (-1, *error naming the
// folder and why) when it is a link, or writable by everybody without the
// sticky bit, or owned by another user who is not root unless it is shared
// with a group of ours (group-writable).
int openSharedFolder(const std::string& path, bool create, std::string* error);

// Opens `name` in the folder: O_NOFOLLOW and O_NONBLOCK (cleared again after
// the open), plus `flags`; -1 with errno set - ELOOP for a link, EINVAL for a
// file that is not a regular one.
int openInFolder(int folder, const std::string& name, int flags, mode_t mode = 0666);

// The same for a path (its folder is not checked).
int openRegularFile(const std::string& path, int flags, mode_t mode = 0666);

} // namespace kestrel
