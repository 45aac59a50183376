// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/output_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {

namespace {

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// This host's name as it may stand in a file name.
std::string hostForName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == 0)
        return "localhost";
    std::string host;
    for (const char* c = name; *c && host.size() < 32; ++c)
        host.push_back((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
                               (*c >= '0' && *c <= '9') || *c == '.' || *c == '-'
                           ? *c
                           : '_');
    return host;
}

const char* kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

bool sameFile(int fd, const std::string& path)
{
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::FILE* streamOn(int fd, const char* mode)
{
    std::FILE* file = ::fdopen(fd, mode);
    if (!file) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

} // namespace

bool TemporaryOutput::create(const std::string& targetPath, std::string* error, const char* suffix)
{
    discard();
    static std::atomic<unsigned> counter{0};
    static constexpr char kDigits[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string folder = folderOf(targetPath);
    // Hidden, and named for what it is: whose (process and host) and for
    // which target, so that a later run can tell what a killed one left.
    std::string target = nameOf(targetPath);
    constexpr std::size_t kMaxTargetName = 150;
    if (target.size() > kMaxTargetName)
        target.resize(kMaxTargetName);
    const std::string prefix = (folder == "/" ? "/" : folder + "/") + "." + target + ".kestrel-" +
                               std::to_string(::getpid()) + "@" + hostForName() + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned long long seed =
            std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (std::uint64_t(::getpid()) << 32) ^ (std::uint64_t(counter.fetch_add(1)) * 7919u);
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            name += kDigits[seed % 62];
            seed /= 62;
        }
        name += suffix;
        const int fd =
            ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            m_fd = fd;
            m_path = name;
            m_target = targetPath;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    if (error)
        *error = "cannot create a file in the folder " + folder + ": " + std::strerror(errno);
    return false;
}

bool TemporaryOutput::commit(std::string* error)
{
    if (m_path.empty())
        return false;
    auto refuse = [&](const std::string& why) {
        if (error)
            *error = why;
        discard();
        return false;
    };
    struct stat existing {};
    if (::lstat(m_target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
        return refuse(m_target + " is " + kindOf(existing.st_mode) +
                      ", not a regular file; it is left as it is");
    if (!sameFile(m_fd, m_path))
        return refuse("the temporary file " + m_path + " was replaced by another file");
    if (::rename(m_path.c_str(), m_target.c_str()) != 0)
        return refuse("cannot rename " + m_path + " to " + m_target + ": " +
                      std::strerror(errno));
    // A rename goes by name: one who may write the folder can swap the
    // name between the check above and the rename. Then what landed on the
    // target is not this file; a link or other special file put there is
    // taken away again, and the job is not done.
    if (!sameFile(m_fd, m_target)) {
        struct stat landed {};
        if (::lstat(m_target.c_str(), &landed) == 0 && !S_ISREG(landed.st_mode))
            ::unlink(m_target.c_str());
        const std::string temporary = m_path;
        m_path.clear();
        discard();
        if (error)
            *error = "the temporary file " + temporary +
                     " was replaced by another file while it was put in place; " + m_target +
                     " is not written";
        return false;
    }
    m_path.clear();
    ::close(m_fd);
    m_fd = -1;
    return true;
}

void TemporaryOutput::discard()
{
    // By name only while the name is still ours: a file put in its place
    // by someone else is not removed.
    if (!m_path.empty() && m_fd >= 0 && sameFile(m_fd, m_path))
        ::unlink(m_path.c_str());
    m_path.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

std::FILE* openStageFileForWriting(const StageFiles* files, const std::string& path)
{
    if (const int held = files ? files->find(path) : -1; held >= 0) {
        const int fd = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return nullptr;
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return nullptr;
        }
        return streamOn(fd, "wb");
    }
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
               0666);
    if (fd < 0)
        return nullptr;
    // A FIFO would block the stage's writes; a device (/dev/full for a
    // full disk) is what the caller named.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return streamOn(fd, "wb");
}

std::FILE* openStageFileForReading(const StageFiles* files, const std::string& path)
{
    if (const int held = files ? files->find(path) : -1; held >= 0) {
        const int fd = ::fcntl(held, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return nullptr;
        if (::lseek(fd, 0, SEEK_SET) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return nullptr;
        }
        return streamOn(fd, "rb");
    }
    const int fd = openRegularForReading(path);
    return fd < 0 ? nullptr : streamOn(fd, "rb");
}

int openRegularForReading(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

namespace {

// The process of a temporary's name when it is one this host's run made
// (".<target>.kestrel-<pid>@<host>-XXXXXX<suffix>"), else 0. *target gets
// the target's name.
long temporaryOwner(const std::string& name, std::string* target)
{
    static const char* const kSuffixes[] = {".part", ".m1v", ".mp2", ".tmp_v", ".tmp_a"};
    std::string rest = name;
    bool known = false;
    for (const char* suffix : kSuffixes) {
        const std::size_t n = std::strlen(suffix);
        if (rest.size() > n && rest.compare(rest.size() - n, n, suffix) == 0) {
            rest.resize(rest.size() - n);
            known = true;
            break;
        }
    }
    const std::size_t marker = rest.rfind(".kestrel-");
    if (!known || rest.empty() || rest[0] != '.' || marker == std::string::npos || marker < 2 ||
        rest.size() < 7 || rest[rest.size() - 7] != '-')
        return 0;
    const std::string owner = rest.substr(marker + 9, rest.size() - 7 - (marker + 9));
    const std::size_t at = owner.find('@');
    if (at == std::string::npos || at == 0 || owner.substr(at + 1) != hostForName())
        return 0;
    long pid = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (owner[i] < '0' || owner[i] > '9' || pid > 100000000)
            return 0;
        pid = pid * 10 + (owner[i] - '0');
    }
    *target = rest.substr(1, marker - 1);
    return pid;
}

int removeDead(const std::string& folder, const std::string* onlyTarget)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return 0;
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        std::string target;
        const long pid = temporaryOwner(name, &target);
        if (pid <= 0 || pid == long(::getpid()) || (onlyTarget && target != *onlyTarget))
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue; // alive, or not ours to ask
        const std::string path = (folder == "/" ? "/" : folder + "/") + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        if (::unlink(path.c_str()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

} // namespace

int removeDeadTemporaries(const std::string& targetPath)
{
    std::string target = nameOf(targetPath);
    constexpr std::size_t kMaxTargetName = 150;
    if (target.size() > kMaxTargetName)
        target.resize(kMaxTargetName);
    return removeDead(folderOf(targetPath), &target);
}

int removeDeadTemporariesIn(const std::string& folder)
{
    return removeDead(folder, nullptr);
}

void ignoreFileSizeSignal()
{
    static const bool done = [] {
        std::signal(SIGXFSZ, SIG_IGN);
        return true;
    }();
    (void)done;
}

} // namespace kestrel
