#include "jobs/job_claims.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {

namespace {

class LockFileClaim : public JobClaim {
public:
    LockFileClaim(std::string path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    // Removed while still locked, so nobody can lock this file afterwards
    // and believe they hold the claim (see tryClaim's inode check).
    ~LockFileClaim() override
    {
        ::unlink(m_path.c_str());
        ::close(m_fd);
    }

private:
    std::string m_path;
    int m_fd;
};

std::uint64_t fnv1a(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace

std::string LockFileClaims::directoryFor(const std::string& listPath)
{
    return listPath + ".claims";
}

std::string LockFileClaims::pathFor(const std::string& key) const
{
    char name[32];
    std::snprintf(name, sizeof name, "%016" PRIx64 ".lock", fnv1a(key));
    return m_directory + "/" + name;
}

JobClaims::Result LockFileClaims::tryClaim(const std::string& key, std::unique_ptr<JobClaim>* claim,
                                           std::string* error)
{
    auto failed = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return Result::Failed;
    };
    if (::mkdir(m_directory.c_str(), 0755) != 0 && errno != EEXIST)
        return failed("cannot make the claims folder " + m_directory);
    const std::string path = pathFor(key);
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return failed("cannot open the claim " + path);
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int lockErrno = errno;
            ::close(fd);
            if (lockErrno == EWOULDBLOCK)
                return Result::Busy;
            errno = lockErrno;
            return failed("cannot lock the claim " + path);
        }
        // The file may have been removed by the claim that held it just
        // before we locked it: then the lock guards nothing; start again.
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
            opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
            *claim = std::make_unique<LockFileClaim>(path, fd);
            return Result::Claimed;
        }
        ::close(fd);
    }
}

} // namespace kestrel
