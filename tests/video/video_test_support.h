// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers of the video loop tests: synthetic sources of any size, depth and
// rate (a frame reader that draws a moving picture), conversion contexts
// filled as the driver fills them, and ffmpeg/ffprobe run as black boxes.
#pragma once

#include "avi/avi_file.h"
#include "pipeline/conversion_context.h"
#include "video/video_encoder.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrel::testing {

// Sets the picture_coding_type of the encoder's picture, the other
// parameters as they were.
inline void setPictureType(VideoEncoder& encoder, std::int32_t type)
{
    PictureParameters picture = encoder.picture();
    picture.picture_coding_type = type;
    encoder.setPicture(picture);
}

// Colour of the moving test picture at (x, y) of frame t (top-down
// coordinates): a panning texture with a square moving against it.
struct Rgb {
    std::uint8_t r, g, b;
};
Rgb testPicturePixel(int x, int y, int t);
// SMPTE colour bars (75 % bars, the reverse blue row, -I / white / +Q and
// the PLUGE row) on a picture of the given size; the same in every frame.
Rgb smpteBarsPixel(int x, int y, int width, int height);

// Draws frames as packed bottom-up DIBs of the given depth. Frames listed in
// `failing` come back null (an unreadable frame).
class SyntheticFrameReader : public AviFrameReader {
public:
    SyntheticFrameReader(int width, int height, int bitCount, int frames, bool bars = false);
    const std::uint8_t* getFrame(std::int64_t index) override;

    std::vector<std::int64_t> failing;
    std::vector<std::int64_t> requested; // every index asked for, in order
    // A pattern that no rate fits: black and white samples at random,
    // scrolling up one row a frame; with flatBottom its lower third grey.
    bool cells = false;
    bool flatBottom = false;

private:
    int m_width, m_height, m_bitCount, m_frames, m_stride;
    bool m_bars;
    std::vector<std::uint8_t> m_dib;
};

struct SyntheticSource {
    int width = 96;
    int height = 64;
    int bitCount = 24;
    std::uint32_t rate = 25; // frames per second = rate / scale
    std::uint32_t scale = 1;
    int frames = 6;
    bool bars = false; // SMPTE bars instead of the moving picture
    bool cells = false;      // the reader's scrolling black and white samples
    bool flatBottom = false; // with cells: the lower third grey
};

// The settings of a video-only job as the driver fills them (frame rate
// matched to the source, default VBV size and search preset).
EncoderSettings videoOnlySettings(std::uint32_t videoRateKB = 145);

// A context on a synthetic source; returns the reader (owned by the context).
SyntheticFrameReader* openSynthetic(ConversionContext& context, const SyntheticSource& source);

// A context on an AVI file, as the driver opens it; false when it cannot be
// opened or frame 0 cannot be read.
bool openAvi(ConversionContext& context, const std::string& path);

// ---- ffmpeg as the reference decoder ---------------------------------------
bool haveFfmpeg();

// Runs a shell command; returns its exit status and everything it printed.
int runCommand(const std::string& command, std::string* output);

struct DecodedStream {
    int exitStatus = -1;
    std::string messages; // what `ffmpeg -v error` printed
    int width = 0, height = 0;
    std::vector<std::vector<std::uint8_t>> frames; // yuv420p, display order
    std::string pictureTypes;                      // display order, e.g. "IBBPBBP"
};
// strict: "-err_detect explode -xerror", so that any damage ffmpeg notices
// ends the decode with an error.
DecodedStream decodeWithFfmpeg(const std::string& path, bool strict = false);

// PSNR in dB of two equally sized sample sets (infinity when equal).
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t count);

// True when the file's last non-zero bytes are the sequence end code.
bool endsWithSequenceEnd(const std::string& path);

} // namespace kestrel::testing
