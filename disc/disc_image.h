// SPDX-License-Identifier: GPL-2.0-or-later
// A Video CD image (.bin and .cue) made of Video CD streams by vcdimager,
// and read back with vcd-info. Both programs are found in PATH when they
// are needed and run with their arguments as a list (no shell); the image
// is made in a folder of its own beside the target and moved into place
// only when vcdimager finished it, so an image that was there before is
// kept when anything fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrel {

// The Debian package that holds vcdimager and vcd-info.
inline constexpr const char* kVcdImagerPackage = "vcdimager";

// What a front end says when vcdimager is not in PATH, naming its package.
std::string imagerMissingMessage();

// The program's path from PATH; nothing when it is not there.
std::optional<std::string> findProgram(const std::string& name);

struct DiscImageRequest {
    std::vector<std::string> tracks; // Video CD streams, in play order
    std::string binPath;             // the image; the cue sheet names its file
    std::string cuePath;
    bool videoCd11 = false; // Video CD 1.1 instead of 2.0
    std::string label = "VIDEOCD";
    bool replace = false; // an existing image may be replaced
    // Set from another thread: vcdimager is ended and nothing of the image
    // is left.
    const std::atomic<bool>* cancel = nullptr;
};

struct DiscImageResult {
    bool ok = false;
    std::string message;               // why not, a full sentence
    bool refused = false;              // not tried: an image is there and may not be replaced
    std::string log;                   // what vcdimager wrote
    std::vector<std::string> warnings; // its warnings other than the user-data note
    std::uint64_t sectors = 0;         // of the image
    bool cancelled = false;            // ended through the request's cancel
};

// The label as an ISO 9660 volume label (upper case); nothing, with
// *error, when it holds other characters than letters, digits and _, or
// more than 32.
std::optional<std::string> volumeLabel(const std::string& text, std::string* error);

DiscImageResult makeDiscImage(const DiscImageRequest& request);

struct DiscTrack {
    int number = 0;              // 1 is the file system track; streams from 2
    std::uint64_t lsn = 0;       // first sector
    std::uint64_t fileBytes = 0; // of its AVSEQnn.DAT (2324-byte sectors)
    double seconds = 0;          // of its stream, without the track's margins
};

struct DiscInfo {
    bool ok = false;
    std::string message;
    std::string format; // "VCD 2.0", "VCD 1.1"
    std::string volumeId;
    std::uint64_t imageSectors = 0;
    std::vector<DiscTrack> tracks; // the stream tracks, in order
    std::string output;            // what vcd-info wrote
};

DiscInfo readDiscImage(const std::string& cuePath);

// Runs a program with its arguments (argv[0] is the path) in `folder`
// (empty: here); its exit status (-1 when it could not be run, or died by a
// signal) and, in *output, what it wrote to stdout and stderr. When
// *cancel becomes true the program is killed (looked at ten times a
// second).
int runProgram(const std::vector<std::string>& argv, const std::string& folder, std::string* output,
               const std::atomic<bool>* cancel = nullptr);

} // namespace kestrel
