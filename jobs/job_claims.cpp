// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/job_claims.h"

#include "jobs/job_list.h"
#include "jobs/shared_folders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrel {

namespace {

constexpr double kDefaultStaleSeconds = 60;
constexpr const char* kClaimSuffix = ".claim";

// The hash names shared files, so it must come out the same in every process and on every machine;
// std::hash does not promise that.
std::uint64_t fnv1a(const std::string& text)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::int64_t nanoseconds(const struct timespec& t)
{
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Wall clock, because the result is compared with file modification times.
std::int64_t nowNs()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

// A claim file as read by someone who may want to take it over.
struct Observed {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t modifiedNs = 0;
    ClaimInfo info;
};

// Opening the file (rather than a bare stat) makes an NFS client fetch the
// attributes afresh, so the heartbeat seen is not an old cached one.
bool observe(const std::string& path, Observed* out)
{
    // A link or a FIFO planted at a claim name is no claim (and a FIFO
    // would make the opening wait).
    const int fd = openRegularFile(path, O_RDONLY);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->modifiedNs = nanoseconds(st.st_mtim);
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || text.size() > 16384)
            break;
        text.append(buffer, std::size_t(got));
    }
    ::close(fd);
    ClaimInfo& info = out->info;
    info.heartbeat = out->modifiedNs / 1000000000;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        if (line.rfind("key=", 0) == 0) {
            // The key is the rest of the file: a path may hold line feeds.
            info.key = text.substr(at + 4);
            if (!info.key.empty() && info.key.back() == '\n')
                info.key.pop_back();
            break;
        }
        if (line.rfind("host=", 0) == 0)
            info.host = line.substr(5);
        else if (line.rfind("pid=", 0) == 0)
            info.pid = std::strtol(line.c_str() + 4, nullptr, 10);
        else if (line.rfind("since=", 0) == 0)
            info.since = std::strtoll(line.c_str() + 6, nullptr, 10);
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return true;
}

// Signal 0 only tests for existence. EPERM means the process lives under another user, so ESRCH
// alone counts as gone. Pid 0, left when the file has no pid line, would address a process group.
bool processGone(long pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// A pid means something only on its own host, hence the host test. With 60 s, an age of 61 s is
// stale; a modification time in the future gives a negative age, which is not stale by time.
bool isStale(const Observed& claim, double staleSeconds)
{
    if (double(nowNs() - claim.modifiedNs) > staleSeconds * 1e9)
        return true;
    return claim.info.host == hostName() && processGone(claim.info.pid);
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += std::size_t(wrote);
    }
    return true;
}

// link() over NFS may report a failure for a link that was made (its reply
// lost and the retry refused); the link count of the source tells.
bool linkTo(int fd, const std::string& from, const std::string& to)
{
    if (::link(from.c_str(), to.c_str()) == 0)
        return true;
    // fstat may overwrite errno, and tryClaim needs link's own code to tell EEXIST from other
    // failures. The private file starts with one name, so a count of 2 means the new link exists.
    const int linkErrno = errno;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 2)
        return true;
    errno = linkErrno;
    return false;
}

class ClaimFile : public JobClaim {
public:
    ClaimFile(std::string path, std::string marker, int fd, double heartbeatSeconds)
        : m_path(std::move(path)), m_marker(std::move(marker)), m_fd(fd),
          m_thread([this, heartbeatSeconds] { beat(heartbeatSeconds); })
    {
    }

    ~ClaimFile() override
    {
        {
            // Setting the flag under the mutex keeps the thread from missing it between its check
            // and its sleep. The join must precede the close, since beat uses the descriptor.
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
        // Only our own file: when we were taken over for being stale, the
        // name holds the new holder's claim.
        if (ours())
            ::unlink(m_path.c_str());
        if (!m_marker.empty())
            ::unlink(m_marker.c_str());
        ::close(m_fd);
    }

    bool stillHeld() const override { return ours(); }

private:
    bool ours() const
    {
        struct stat held {};
        struct stat named {};
        return ::fstat(m_fd, &held) == 0 && ::lstat(m_path.c_str(), &named) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }

    void beat(double seconds)
    {
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
        std::unique_lock lock(m_mutex);
        // A timeout returns false and leads to a touch; a stop returns true at once, so a release
        // need not wait out the interval.
        while (!m_wake.wait_for(lock, interval, [this] { return m_stopping; }))
            ::futimens(m_fd, nullptr);
    }

    std::string m_path;
    std::string m_marker;
    int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    // Declared last, so that the mutex, condition and flag exist before the thread uses them.
    std::thread m_thread;
};

std::atomic<unsigned> gPrivateNames{0};

} // namespace

std::string hostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

std::string keyHash(const std::string& key)
{
    char name[24];
    std::snprintf(name, sizeof name, "%016" PRIx64, fnv1a(key));
    return name;
}

LockFileClaims::LockFileClaims(std::string directory, std::string namePrefix, bool ownFolder)
    : m_directory(std::move(directory)), m_prefix(std::move(namePrefix)), m_ownFolder(ownFolder),
      m_staleSeconds(defaultStaleSeconds())
{
}

std::string LockFileClaims::directoryFor(const std::string& listPath)
{
    return resolvedListPath(listPath) + ".claims";
}

double LockFileClaims::defaultStaleSeconds()
{
    if (const char* text = std::getenv("KESTREL_CLAIM_STALE_SECONDS")) {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        // The whole text must be a number: "90" is taken, "90s" falls back to the default.
        if (end != text && *end == '\0' && seconds > 0 && seconds < 1e6)
            return seconds;
    }
    return kDefaultStaleSeconds;
}

std::string LockFileClaims::pathFor(const std::string& key) const
{
    return m_directory + "/" + m_prefix + keyHash(key) + kClaimSuffix;
}

JobClaims::Result LockFileClaims::tryClaim(const std::string& key, std::unique_ptr<JobClaim>* claim,
                                           std::string* error)
{
    auto failed = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return Result::Failed;
    };
    if (m_ownFolder) {
        std::string folderError;
        const int folder = openSharedFolder(m_directory, true, &folderError);
        if (folder < 0) {
            if (error)
                *error = folderError;
            return Result::Failed;
        }
        ::close(folder);
    }
    const std::string path = pathFor(key);
    const std::string host = hostName();
    const std::string content =
        "kestrel claim\nhost=" + host + "\npid=" + std::to_string(::getpid()) +
        "\nsince=" + std::to_string(std::time(nullptr)) + "\nkey=" + key + "\n";
    const double heartbeat = std::max(0.05, std::min(10.0, m_staleSeconds / 6));

    // A few rounds: a claim may vanish or change between our looks.
    for (int round = 0; round < 5; ++round) {
        char name[64];
        std::snprintf(name, sizeof name, ".%ld-%u.new", long(::getpid()), gPrivateNames++);
        const std::string fresh = m_directory + "/" + m_prefix + keyHash(key) + "." + host + name;
        const int fd =
            ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0)
            return failed("cannot write a claim in " + m_directory);
        auto drop = [&] {
            ::unlink(fresh.c_str());
            ::close(fd);
        };
        if (!writeAll(fd, content)) {
            const int writeErrno = errno;
            drop();
            errno = writeErrno;
            return failed("cannot write the claim " + fresh);
        }
        if (linkTo(fd, fresh, path)) {
            ::unlink(fresh.c_str());
            *claim = std::make_unique<ClaimFile>(path, std::string(), fd, heartbeat);
            return Result::Claimed;
        }
        if (errno != EEXIST) {
            const int linkErrno = errno;
            drop();
            errno = linkErrno;
            return failed("cannot make the claim " + path);
        }
        Observed held;
        if (!observe(path, &held)) {
            drop(); // released meanwhile: try again
            continue;
        }
        if (!isStale(held, m_staleSeconds)) {
            drop();
            return Result::Busy;
        }
        // Stale: race the other takers for this generation of the claim.
        char generation[96];
        std::snprintf(generation, sizeof generation, ".takeover-%llx-%lld",
                      static_cast<unsigned long long>(held.inode),
                      static_cast<long long>(held.modifiedNs));
        const std::string marker = m_directory + "/" + m_prefix + keyHash(key) + generation;
        if (!linkTo(fd, fresh, marker)) {
            const int linkErrno = errno;
            drop();
            if (linkErrno == EEXIST)
                return Result::Busy; // another taker won
            errno = linkErrno;
            return failed("cannot take over the claim " + path);
        }
        Observed again;
        if (!observe(path, &again) || again.inode != held.inode ||
            again.modifiedNs != held.modifiedNs) {
            // Released or refreshed meanwhile: not the stale claim any more.
            ::unlink(marker.c_str());
            drop();
            continue;
        }
        if (::rename(fresh.c_str(), path.c_str()) != 0) {
            const int renameErrno = errno;
            ::unlink(marker.c_str());
            drop();
            errno = renameErrno;
            return failed("cannot take over the claim " + path);
        }
        // The takeover is over: the marker has done its work (a later taker
        // of this claim races for the marker of its new generation).
        ::unlink(marker.c_str());
        *claim = std::make_unique<ClaimFile>(path, std::string(), fd, heartbeat);
        return Result::Claimed;
    }
    return Result::Busy;
}

int LockFileClaims::removeLeftovers() const
{
    DIR* dir = ::opendir(m_directory.c_str());
    if (!dir)
        return 0;
    const std::string host = hostName();
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string path = m_directory + "/" + entry->d_name;
        if (!std::string_view(entry->d_name).starts_with(m_prefix))
            continue;
        const std::string name = entry->d_name + m_prefix.size();
        struct stat st {};
        if (name.size() < 17 || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const std::string hash = name.substr(0, 16);
        const std::string rest = name.substr(16);
        bool leftover = false;
        if (rest.rfind(".takeover-", 0) == 0) {
            // ".takeover-<inode>-<mtime>": its claim is that generation no
            // longer (or is gone).
            Observed claim;
            char generation[96];
            if (observe(m_directory + "/" + m_prefix + hash + kClaimSuffix, &claim)) {
                std::snprintf(generation, sizeof generation, ".takeover-%llx-%lld",
                              static_cast<unsigned long long>(claim.inode),
                              static_cast<long long>(claim.modifiedNs));
                leftover = rest != generation;
            } else {
                leftover = true;
            }
        } else if (rest == kClaimSuffix) {
            // A claim whose process (of this host) ended without releasing it.
            Observed claim;
            leftover = observe(path, &claim) && claim.info.host == host &&
                       claim.info.pid != long(::getpid()) && processGone(claim.info.pid);
        } else if (rest.size() > 4 && rest.compare(rest.size() - 4, 4, ".new") == 0 &&
                   rest.rfind("." + host + ".", 0) == 0) {
            // ".<host>.<pid>-<n>.new" of a process of this host that ended.
            const std::string tail = rest.substr(host.size() + 2);
            const long pid = std::strtol(tail.c_str(), nullptr, 10);
            leftover = pid > 0 && pid != long(::getpid()) && processGone(pid);
        }
        if (leftover && ::unlink(path.c_str()) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

std::string TargetClaims::keyOf(const std::string& target)
{
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : target.substr(0, slash);
    char real[PATH_MAX];
    if (!::realpath(folder.c_str(), real))
        return target;
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    return std::string(real) == "/" ? "/" + name : std::string(real) + "/" + name;
}

LockFileClaims TargetClaims::claimsBeside(const std::string& target)
{
    const std::string key = keyOf(target);
    return LockFileClaims(key.substr(0, std::max<std::size_t>(key.rfind('/'), 1)), ".kestrel-",
                          false);
}

JobClaims::Result TargetClaims::tryClaim(const std::string& target,
                                         std::unique_ptr<JobClaim>* claim, std::string* error)
{
    LockFileClaims beside = claimsBeside(target);
    beside.setStaleSeconds(m_staleSeconds);
    return beside.tryClaim(keyOf(target), claim, error);
}

std::vector<ClaimInfo> LockFileClaims::claims() const
{
    std::vector<ClaimInfo> out;
    DIR* dir = ::opendir(m_directory.c_str());
    if (!dir)
        return out;
    const std::size_t suffix = std::strlen(kClaimSuffix);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= suffix ||
            name.compare(name.size() - suffix, suffix, kClaimSuffix) != 0 ||
            !name.starts_with(m_prefix))
            continue;
        Observed claim;
        if (!observe(m_directory + "/" + name, &claim))
            continue;
        claim.info.stale = isStale(claim, m_staleSeconds);
        out.push_back(claim.info);
    }
    ::closedir(dir);
    return out;
}

} // namespace kestrel
