// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/split_parts.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace kestrel {

std::string splitPartPath(const std::string& target, int number)
{
    const std::filesystem::path path(target);
    std::string name = path.stem().string();
    name += '-';
    name += std::to_string(number);
    name += path.has_extension() ? path.extension().string() : std::string(".mpg");
    return (path.parent_path() / name).string();
}

std::vector<std::string> existingSplitParts(const std::string& target)
{
    std::vector<std::string> parts;
    for (int n = 1;; ++n) {
        const std::string part = splitPartPath(target, n);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(part, ec))
            break;
        parts.push_back(part);
    }
    return parts;
}

std::vector<std::int32_t> splitFramesEvery(std::int64_t partFrames, std::int64_t totalFrames)
{
    std::vector<std::int32_t> cuts;
    if (partFrames <= 0 || totalFrames <= partFrames)
        return cuts;
    for (std::int64_t at = partFrames; at < totalFrames; at += partFrames) {
        if (totalFrames - at < partFrames / 10)
            break;
        cuts.push_back(std::int32_t(at));
    }
    return cuts;
}

} // namespace kestrel

namespace kestrel {

namespace {

double pictureRateOf(unsigned code)
{
    static constexpr double kRates[9] = {0.0,  24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0,
                                         50.0, 60000.0 / 1001.0, 60.0};
    return code >= 1 && code <= 8 ? kRates[code] : 0.0;
}

// Reads the whole file through a buffer, calling take(offset, bytes, n).
template <typename Take> bool readAll(std::FILE* file, Take take)
{
    if (std::fseek(file, 0, SEEK_SET) != 0)
        return false;
    std::vector<std::uint8_t> chunk(1 << 16);
    std::uint64_t offset = 0;
    std::size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0) {
        take(offset, chunk.data(), got);
        offset += got;
    }
    return !std::ferror(file);
}

} // namespace

std::vector<StreamPart> findStreamParts(std::FILE* video, std::FILE* audio, std::string* error)
{
    // The video: sequence headers and pictures.
    std::vector<std::uint64_t> sequenceAt;
    std::vector<std::int64_t> picturesBefore;
    std::int64_t pictures = 0;
    std::uint32_t window = 0xFFFFFFFF;
    std::uint64_t videoBytes = 0;
    unsigned rateCode = 0;
    int rateBytesWanted = 0;
    std::uint64_t lastCodeEnd = 0; // past a sequence end code
    bool ok = readAll(video, [&](std::uint64_t offset, const std::uint8_t* b, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            window = window << 8 | b[i];
            if (rateBytesWanted > 0 && --rateBytesWanted == 0)
                rateCode = b[i] & 15;
            if ((window & 0xFFFFFF00) != 0x00000100)
                continue;
            const std::uint8_t code = std::uint8_t(window);
            const std::uint64_t at = offset + i - 3;
            if (code == 0xB3) {
                sequenceAt.push_back(at);
                picturesBefore.push_back(pictures);
                if (sequenceAt.size() == 1)
                    rateBytesWanted = 4; // the fourth byte holds the rate code
            } else if (code == 0x00) {
                ++pictures;
            } else if (code == 0xB7) {
                lastCodeEnd = at + 4;
            }
        }
        videoBytes = offset + n;
    });
    if (!ok || sequenceAt.empty() || sequenceAt.front() != 0 || pictureRateOf(rateCode) == 0) {
        if (error)
            *error = "the video stream does not begin with a sequence header";
        return {};
    }
    // The audio: where each frame starts (Layer I and II frame sizes).
    std::vector<std::uint64_t> frames;
    std::uint32_t sampleRate = 0;
    std::uint32_t samples = 1152;
    std::uint64_t lastEnd = 0; // past the last frame seen
    {
        std::vector<std::uint8_t> bytes;
        std::uint64_t next = 0; // the next frame's header
        ok = readAll(audio, [&](std::uint64_t offset, const std::uint8_t* b, std::size_t n) {
            bytes.insert(bytes.end(), b, b + n);
            const std::uint64_t base = offset + n - bytes.size();
            while (next != std::uint64_t(-1) && next >= base && next + 4 <= base + bytes.size()) {
                const std::uint8_t* h = bytes.data() + (next - base);
                static constexpr std::uint32_t kLayer1[15] = {
                    0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448};
                static constexpr std::uint32_t kLayer2[15] = {0,   32,  48,  56,  64,  80,  96, 112,
                                                              128, 160, 192, 224, 256, 320, 384};
                static constexpr std::uint32_t kRates[4] = {44100, 48000, 32000, 0};
                const unsigned layer = (h[1] >> 1) & 3;
                const unsigned index = h[2] >> 4;
                const std::uint32_t rate = kRates[(h[2] >> 2) & 3];
                if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0 || (layer != 3 && layer != 2) ||
                    index == 0 || index == 15 || rate == 0) {
                    lastEnd = next;
                    next = std::uint64_t(-1); // the frames end here
                    break;
                }
                const unsigned padding = (h[2] >> 1) & 1;
                std::uint64_t size;
                if (layer == 2) {
                    size = 144ull * kLayer2[index] * 1000 / rate + padding;
                    samples = 1152;
                } else {
                    size = (12ull * kLayer1[index] * 1000 / rate + padding) * 4;
                    samples = 384;
                }
                sampleRate = rate;
                frames.push_back(next);
                next += size;
                lastEnd = next;
            }
            // Keep only what the next header may still need.
            if (next == std::uint64_t(-1)) {
                bytes.clear();
            } else if (next > base) {
                const std::uint64_t drop = std::min<std::uint64_t>(next - base, bytes.size());
                bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(drop));
            }
        });
    }
    // The last frame ends where the next header would be, or at the end of
    // the file when it was cut.
    std::uint64_t audioBytes = 0;
    if (ok && std::fseek(audio, 0, SEEK_END) == 0)
        audioBytes = std::uint64_t(std::ftell(audio));
    if (!ok || frames.empty() || sampleRate == 0) {
        if (error)
            *error = "the audio stream holds no frames";
        return {};
    }
    const std::uint64_t audioEnd = std::min(lastEnd, audioBytes);

    const double pictureSeconds = 1.0 / pictureRateOf(rateCode);
    const double frameSeconds = double(samples) / sampleRate;
    std::vector<StreamPart> parts(sequenceAt.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
        StreamPart& part = parts[p];
        part.videoBegin = sequenceAt[p];
        part.videoEnd = p + 1 < parts.size()            ? sequenceAt[p + 1]
                        : lastCodeEnd > part.videoBegin ? lastCodeEnd
                                                        : videoBytes;
        part.firstPicture = picturesBefore[p];
        part.pictures =
            (p + 1 < parts.size() ? picturesBefore[p + 1] : pictures) - part.firstPicture;
        // The audio frame that starts nearest the part's first picture.
        const double start = double(part.firstPicture) * pictureSeconds;
        part.firstAudioFrame = std::min<std::int64_t>(
            std::int64_t(std::llround(start / frameSeconds)), std::int64_t(frames.size()));
        part.audioBegin = part.firstAudioFrame < std::int64_t(frames.size())
                              ? frames[std::size_t(part.firstAudioFrame)]
                              : audioEnd;
    }
    for (std::size_t p = 0; p < parts.size(); ++p)
        parts[p].audioEnd = p + 1 < parts.size() ? parts[p + 1].audioBegin : audioEnd;
    return parts;
}

} // namespace kestrel
