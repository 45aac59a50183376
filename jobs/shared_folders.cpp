// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/shared_folders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrel {

namespace {

bool inOurGroups(gid_t gid)
{
    if (gid == ::getegid())
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[std::size_t(i)] == gid)
            return true;
    }
    return false;
}

int checkedRegular(int fd)
{
    if (fd < 0) {
        // A FIFO without a reader refuses a writer that does not wait.
        if (errno == ENXIO)
            errno = EINVAL;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace

int openSharedFolder(const std::string& path, bool create, std::string* error)
{
    auto failed = [&](const std::string& why) {
        if (error)
            *error = "cannot use the folder " + path + ": " + why;
        return -1;
    };
    if (create && ::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        return failed(std::strerror(errno));
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                return failed("it is a symbolic link, which is not followed");
            return failed("it is not a folder");
        }
        return failed(std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(std::strerror(error));
    }
    const char* why = nullptr;
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        why = "everybody may write to it and it is not sticky";
    else if (st.st_uid != ::geteuid() && st.st_uid != 0 &&
             !((st.st_mode & S_IWGRP) && inOurGroups(st.st_gid)))
        why = "it belongs to another user and is not shared with a group of ours";
    if (why) {
        ::close(fd);
        return failed(why);
    }
    return fd;
}

int openInFolder(int folder, const std::string& name, int flags, mode_t mode)
{
    return checkedRegular(
        ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
}

int openRegularFile(const std::string& path, int flags, mode_t mode)
{
    return checkedRegular(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
}

} // namespace kestrel
