// SPDX-License-Identifier: GPL-2.0-or-later
#include "pipeline/output_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestrel {

bool TemporaryOutput::create(const std::string& targetPath, std::string* error)
{
    discard();
    static std::atomic<unsigned> counter{0};
    static constexpr char kDigits[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int attempt = 0; attempt < 100; ++attempt) {
        // mkstemp's names would do, but its files are 0600.
        unsigned long long seed =
            std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (std::uint64_t(::getpid()) << 32) ^ (std::uint64_t(counter.fetch_add(1)) * 7919u);
        std::string name = targetPath + ".part-";
        for (int i = 0; i < 6; ++i) {
            name += kDigits[seed % 62];
            seed /= 62;
        }
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            m_path = name;
            m_target = targetPath;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    if (error)
        *error = "cannot create a file beside " + targetPath + ": " + std::strerror(errno);
    return false;
}

bool TemporaryOutput::commit(std::string* error)
{
    if (m_path.empty())
        return false;
    if (::rename(m_path.c_str(), m_target.c_str()) != 0) {
        if (error)
            *error = "cannot rename " + m_path + " to " + m_target + ": " + std::strerror(errno);
        discard();
        return false;
    }
    m_path.clear();
    return true;
}

void TemporaryOutput::discard()
{
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    m_path.clear();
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
