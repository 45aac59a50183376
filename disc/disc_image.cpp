// SPDX-License-Identifier: GPL-2.0-or-later
#include "disc/disc_image.h"

#include "disc/disc_capacity.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrel {

namespace fs = std::filesystem;

namespace {

// Video CD tracks carry a margin of empty sectors before (30) and after
// (45) the stream (vcdimager's AVSEQnn.DAT files hold them).
constexpr std::uint64_t kTrackMarginSectors = 30 + 45;

std::string missingProgram(const std::string& name)
{
    std::string text = name;
    text += " is not installed (it is in the Debian package '";
    text += kVcdImagerPackage;
    text += "': sudo apt-get install ";
    text += kVcdImagerPackage;
    text += ")";
    return text;
}

bool regularFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string imagerMissingMessage()
{
    std::string text = "vcdimager is not installed; it makes the disc images (Debian package '";
    text += kVcdImagerPackage;
    text += "': sudo apt-get install ";
    text += kVcdImagerPackage;
    text += ")";
    return text;
}

std::optional<std::string> findProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    if (!path || name.empty() || name.find('/') != std::string::npos)
        return std::nullopt;
    std::string dirs = path;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + name;
        if (regularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

int runProgram(const std::vector<std::string>& argv, const std::string& folder, std::string* output,
               const std::atomic<bool>* cancel)
{
    if (argv.empty())
        return -1;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return -1;
    }
    char chunk[4096];
    bool killed = false;
    for (;;) {
        if (cancel && cancel->load()) {
            // What it would still write does not matter, and a child it
            // left behind may keep the pipe open.
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd ready{pipeFds[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, cancel ? 100 : -1);
        if (polled == 0 || (polled < 0 && errno == EINTR))
            continue;
        const ssize_t got = ::read(pipeFds[0], chunk, sizeof chunk);
        if (got > 0) {
            if (output)
                output->append(chunk, std::size_t(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && !killed ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> volumeLabel(const std::string& text, std::string* error)
{
    std::string label;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) && u < 0x80)
            label += char(std::toupper(u));
        else if (c == '_')
            label += c;
        else {
            if (error)
                *error = "the volume label '" + text +
                         "' may hold only letters, digits and _ (an ISO 9660 volume label)";
            return std::nullopt;
        }
    }
    if (label.empty() || label.size() > 32) {
        if (error)
            *error = "the volume label must be 1 to 32 characters long";
        return std::nullopt;
    }
    return label;
}

DiscImageResult makeDiscImage(const DiscImageRequest& request)
{
    DiscImageResult result;
    const auto imager = findProgram("vcdimager");
    if (!imager) {
        result.message = missingProgram("vcdimager");
        return result;
    }
    if (request.tracks.empty()) {
        result.message = "no tracks for the disc";
        return result;
    }
    std::vector<std::string> tracks;
    for (const std::string& track : request.tracks) {
        if (!regularFile(track)) {
            result.message = track + " is not a file that can be read";
            return result;
        }
        std::error_code ec;
        tracks.push_back(fs::absolute(track, ec).lexically_normal().string());
    }
    std::string labelError;
    const auto label = volumeLabel(request.label, &labelError);
    if (!label) {
        result.message = labelError;
        return result;
    }
    const fs::path bin = fs::absolute(request.binPath).lexically_normal();
    const fs::path cue = fs::absolute(request.cuePath).lexically_normal();
    if (bin.parent_path() != cue.parent_path()) {
        result.message = "the .bin and the .cue file must be in one folder";
        return result;
    }
    for (const fs::path& out : {bin, cue}) {
        std::error_code ec;
        if (fs::exists(out, ec) && !request.replace) {
            result.message = out.string() + " exists (-y replaces it)";
            result.refused = true;
            return result;
        }
        for (const std::string& track : tracks) {
            if (fs::equivalent(out, track, ec)) {
                result.message = out.string() + " is one of the tracks";
                return result;
            }
        }
    }
    // Made in a folder of its own, so the cue sheet names the bin file by
    // its bare name and nothing is replaced before the image is whole.
    std::string pattern = (bin.parent_path() / ".kestrel-disc-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        result.message =
            "cannot make a folder in " + bin.parent_path().string() + ": " + std::strerror(errno);
        return result;
    }
    const fs::path work = buffer.data();
    std::vector<std::string> argv = {*imager,
                                     "--type=" + std::string(request.videoCd11 ? "vcd11" : "vcd2"),
                                     "--iso-volume-label=" + *label,
                                     "--cue-file=" + cue.filename().string(),
                                     "--bin-file=" + bin.filename().string(),
                                     "--"};
    argv.insert(argv.end(), tracks.begin(), tracks.end());
    const int status = runProgram(argv, work.string(), &result.log, request.cancel);
    result.cancelled = request.cancel && request.cancel->load();
    std::istringstream lines(result.log);
    for (std::string line; std::getline(lines, line);) {
        // Our streams' user-data text is a tag vcdimager does not know; it
        // says so once per track and uses the stream as it is.
        if (line.find("WARN") != std::string::npos &&
            line.find("unknown user data tag") == std::string::npos)
            result.warnings.push_back(line);
    }
    std::error_code ec;
    const bool made = !result.cancelled && status == 0 &&
                      result.log.find("finished ok") != std::string::npos &&
                      regularFile((work / bin.filename()).string()) &&
                      regularFile((work / cue.filename()).string());
    if (made) {
        fs::rename(work / bin.filename(), bin, ec);
        if (!ec)
            fs::rename(work / cue.filename(), cue, ec);
        if (ec)
            result.message = "cannot put the image in place: " + ec.message();
    } else if (result.cancelled) {
        result.message = "the image was not made: stopped";
    } else {
        result.message = "vcdimager did not make the image";
        std::istringstream errors(result.log);
        for (std::string line; std::getline(errors, line);) {
            if (line.find("ERROR") != std::string::npos ||
                line.find("error") != std::string::npos) {
                result.message += ": ";
                result.message += line;
                break;
            }
        }
    }
    fs::remove_all(work, ec);
    if (!made || !result.message.empty())
        return result;
    result.ok = true;
    result.sectors = fs::file_size(bin, ec) / 2352;
    return result;
}

DiscInfo readDiscImage(const std::string& cuePath)
{
    DiscInfo info;
    const auto reader = findProgram("vcd-info");
    if (!reader) {
        info.message = missingProgram("vcd-info");
        return info;
    }
    if (!regularFile(cuePath)) {
        info.message = cuePath + " is not a file that can be read";
        return info;
    }
    std::error_code ec;
    const fs::path cue = fs::absolute(cuePath, ec).lexically_normal();
    const int status = runProgram({*reader, "--no-banner", "--cue-file=" + cue.filename().string()},
                                  cue.parent_path().string(), &info.output);
    if (status != 0) {
        info.message = "vcd-info cannot read " + cuePath;
        return info;
    }
    std::istringstream lines(info.output);
    std::vector<std::uint64_t> sizes; // of AVSEQnn.DAT in order
    bool inTracks = false;
    for (std::string line; std::getline(lines, line);) {
        unsigned long long n = 0;
        if (std::sscanf(line.c_str(), "Image size: %llu sectors", &n) == 1)
            info.imageSectors = n;
        if (line.rfind("VCD ", 0) == 0 && line.find("detected") != std::string::npos)
            info.format = line.substr(0, line.find(" detected"));
        if (const auto at = line.find(" volume id: `"); at != std::string::npos)
            info.volumeId = line.substr(at + 13, line.rfind('\'') - at - 13);
        if (const auto at = line.find("AVSEQ"); at != std::string::npos) {
            // "... [LSN    450]   3678892 (  3241984)  AVSEQ01.DAT;1"
            const auto close = line.rfind(']', at);
            if (close != std::string::npos && close < at)
                sizes.push_back(std::strtoull(line.c_str() + close + 1, nullptr, 10));
        }
        if (line.rfind("CD-ROM TRACKS", 0) == 0) {
            inTracks = true;
            continue;
        }
        int number = 0;
        unsigned mm = 0, ss = 0, ff = 0;
        unsigned long long lsn = 0;
        if (inTracks &&
            std::sscanf(line.c_str(), " %d: %u:%u:%u %llu", &number, &mm, &ss, &ff, &lsn) == 5 &&
            number >= 2 && line.find("leadout") == std::string::npos) {
            DiscTrack track;
            track.number = number;
            track.lsn = lsn;
            info.tracks.push_back(track);
        }
    }
    for (std::size_t i = 0; i < info.tracks.size() && i < sizes.size(); ++i) {
        DiscTrack& t = info.tracks[i];
        t.fileBytes = sizes[i];
        const std::uint64_t sectors = sizes[i] / kVideoCdSectorBytes;
        t.seconds = sectors > kTrackMarginSectors
                        ? double(sectors - kTrackMarginSectors) / kDiscSectorsPerSecond
                        : 0.0;
    }
    info.ok = !info.format.empty();
    if (!info.ok)
        info.message = cuePath + " is no Video CD image vcd-info knows";
    return info;
}

} // namespace kestrel
