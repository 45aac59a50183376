// SPDX-License-Identifier: GPL-2.0-or-later
#include "avi/avi_sample.h"

#include "avi/avi_writer.h"

#include <cmath>
#include <cstdio>
#include <numbers>
#include <numeric>
#include <vector>

namespace kestrel {
namespace {

// Limits that keep the sample arithmetic in 64 bits and the file sane.
constexpr std::uint32_t kMaxFrames = 1u << 22;
// WriteSampleAvi multiplies frames, audio rate and frame-rate denominator; at these limits that is
// 4194304 * 1000000 * 1000000, about 4.2e18, which still fits in 64 bits.
constexpr std::uint32_t kMaxRatePart = 1000000;

// The 8-bit palette: a 6 x 6 x 6 colour cube, then 40 greys.
int cubeLevel(std::uint8_t v)
{
    return v * 6 / 256;
}

} // namespace

bool parseFrameRate(std::string_view text, std::uint32_t* numerator, std::uint32_t* denominator)
{
    // Digits with an optional fraction; the value must stay small enough to
    // reduce and to fit the file's 32-bit fields.
    auto number = [](std::string_view t, std::uint64_t* num, std::uint64_t* den) {
        *num = 0;
        *den = 1;
        bool digits = false;
        bool point = false;
        for (const char c : t) {
            if (c == '.' && !point) {
                point = true;
            } else if (c >= '0' && c <= '9') {
                if (*num > 100000000000ull || (point && *den >= 1000000)) {
                    return false;
                }
                *num = *num * 10 + std::uint64_t(c - '0');
                if (point) {
                    *den *= 10;
                }
                digits = true;
            } else {
                return false;
            }
        }
        return digits;
    };
    std::uint64_t n = 0, d = 1;
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        if (!number(text, &n, &d)) {
            return false;
        }
    } else {
        std::uint64_t n2 = 0, d2 = 1, n3 = 0, d3 = 1;
        if (!number(text.substr(0, slash), &n2, &d2) || !number(text.substr(slash + 1), &n3, &d3) ||
            n3 == 0) {
            return false;
        }
        n = n2 * d3;
        d = d2 * n3;
    }
    if (n == 0) {
        return false;
    }
    const std::uint64_t g = std::gcd(n, d);
    n /= g;
    d /= g;
    if (n > kMaxRatePart || d > kMaxRatePart) {
        return false;
    }
    *numerator = std::uint32_t(n);
    *denominator = std::uint32_t(d);
    return true;
}

std::uint32_t samplePaletteEntry(int i)
{
    if (i < 216) {
        const std::uint32_t r = std::uint32_t(i / 36) * 51;
        const std::uint32_t g = std::uint32_t(i / 6 % 6) * 51;
        const std::uint32_t b = std::uint32_t(i % 6) * 51;
        return r << 16 | g << 8 | b;
    }
    const std::uint32_t v = std::uint32_t(i - 216) * 255 / 39;
    return v << 16 | v << 8 | v;
}

void samplePixel(const AviSampleOptions& o, std::uint32_t k, int x, int y, std::uint8_t rgb[3])
{
    // Diagonal gradients that move right and down, and a drifting checker.
    rgb[0] = std::uint8_t(std::uint32_t(x) * 255 / std::uint32_t(o.width) + 3 * k);
    rgb[1] = std::uint8_t(std::uint32_t(y) * 255 / std::uint32_t(o.height) + 2 * k);
    rgb[2] = ((std::uint32_t(x) / 16 + std::uint32_t(y) / 16 + k / 4) & 1) ? 200 : 40;
    if (o.depth == 8) {
        const std::uint32_t c =
            samplePaletteEntry(cubeLevel(rgb[0]) * 36 + cubeLevel(rgb[1]) * 6 + cubeLevel(rgb[2]));
        rgb[0] = std::uint8_t(c >> 16);
        rgb[1] = std::uint8_t(c >> 8);
        rgb[2] = std::uint8_t(c);
    } else if (o.depth == 16) {
        for (int i = 0; i < 3; ++i) {
            rgb[i] = std::uint8_t(rgb[i] & 0xF8);
        }
    }
}

bool writeSampleAvi(const std::string& path, const AviSampleOptions& o, std::string* error)
{
    auto fail = [&](const std::string& text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    if (o.width < 1 || o.width > 4095 || o.height < 1 || o.height > 4095) {
        return fail("The frame size must be 1..4095 x 1..4095.");
    }
    if (o.fpsNumerator == 0 || o.fpsDenominator == 0 || o.fpsNumerator > kMaxRatePart ||
        o.fpsDenominator > kMaxRatePart) {
        return fail("The frame rate must be a positive fraction with terms up to 1000000.");
    }
    std::uint64_t frames = o.frames;
    if (frames == 0) {
        const double f = o.seconds * o.fpsNumerator / o.fpsDenominator;
        if (!(f >= 0.5) || f > kMaxFrames) {
            return fail("The length must give 1.." + std::to_string(kMaxFrames) + " frames.");
        }
        frames = std::uint64_t(std::llround(f));
    }
    if (frames > kMaxFrames) {
        return fail("The length must give 1.." + std::to_string(kMaxFrames) + " frames.");
    }
    const bool audio = o.audioRate != 0 && o.audioChannels != 0;
    if (audio && o.audioRate > kMaxRatePart) {
        return fail("The audio sample rate must be 1..1000000.");
    }

    AviWriterOptions w;
    w.width = o.width;
    w.height = o.height;
    w.bitsPerPixel = o.depth;
    w.topDown = o.topDown;
    w.rate = o.fpsNumerator;
    w.scale = o.fpsDenominator;
    if (o.depth == 8) {
        for (int i = 0; i < 256; ++i) {
            w.palette.push_back(samplePaletteEntry(i));
        }
    }
    if (audio) {
        w.audioSampleRate = o.audioRate;
        w.audioChannels = o.audioChannels;
        w.audioBits = o.audioBits;
    }
    w.openDml = o.openDml;
    std::string why;
    auto writer = AviWriter::create(path, w, &why);
    if (!writer) {
        return fail("Cannot write the sample: " + why + ".");
    }

    const std::size_t frameBytes = writer->frameBytes();
    const std::size_t stride = frameBytes / std::size_t(o.height);
    const int bytesPerPixel = o.depth / 8;
    std::vector<std::uint8_t> frame(frameBytes, 0);
    std::vector<std::uint8_t> pcm;
    std::uint64_t samplesDone = 0;
    const double twoPi = 2 * std::numbers::pi;
    for (std::uint64_t k = 0; k < frames; ++k) {
        if (audio) {
            // Samples up to the end of this frame, exactly, so the streams
            // keep in step over any length.
            const std::uint64_t upTo = (k + 1) * o.audioRate * o.fpsDenominator / o.fpsNumerator;
            const std::size_t n = std::size_t(upTo - samplesDone);
            pcm.resize(n * std::size_t(o.audioChannels) * std::size_t(o.audioBits / 8));
            std::uint8_t* p = pcm.data();
            for (std::size_t i = 0; i < n; ++i) {
                const double t = double(samplesDone + i) / o.audioRate;
                for (int c = 0; c < o.audioChannels; ++c) {
                    const double v = 0.3 * std::sin(twoPi * (c == 0 ? 440.0 : 660.0) * t);
                    if (o.audioBits == 8) {
                        *p++ = std::uint8_t(128 + std::lround(v * 127));
                    } else {
                        const auto s = std::int16_t(std::lround(v * 32767));
                        *p++ = std::uint8_t(s);
                        *p++ = std::uint8_t(std::uint16_t(s) >> 8);
                    }
                }
            }
            samplesDone = upTo;
            if (!writer->addAudio(pcm.data(), pcm.size())) {
                break;
            }
        }
        for (int row = 0; row < o.height; ++row) {
            const int y = o.topDown ? row : o.height - 1 - row;
            std::uint8_t* out = frame.data() + std::size_t(row) * stride;
            for (int x = 0; x < o.width; ++x) {
                std::uint8_t rgb[3];
                samplePixel(o, std::uint32_t(k), x, y, rgb);
                std::uint8_t* px = out + std::size_t(x) * std::size_t(bytesPerPixel);
                switch (o.depth) {
                case 8:
                    *px = std::uint8_t(cubeLevel(rgb[0]) * 36 + cubeLevel(rgb[1]) * 6 +
                                       cubeLevel(rgb[2]));
                    break;
                case 16: {
                    const std::uint16_t v =
                        std::uint16_t((rgb[0] >> 3) << 10 | (rgb[1] >> 3) << 5 | (rgb[2] >> 3));
                    px[0] = std::uint8_t(v);
                    px[1] = std::uint8_t(v >> 8);
                    break;
                }
                default:
                    px[0] = rgb[2];
                    px[1] = rgb[1];
                    px[2] = rgb[0];
                    if (o.depth == 32) {
                        px[3] = 0;
                    }
                }
            }
        }
        if (!writer->addVideoFrame(frame.data(), frame.size())) {
            break;
        }
    }
    if (!writer->close()) {
        // A sample cut short (a full disk, the size limit of the format) is
        // no sample: what was written goes.
        const std::string problem = writer->error();
        writer.reset();
        std::remove(path.c_str());
        return fail("Cannot write the sample: " + problem + ".");
    }
    return true;
}

} // namespace kestrel
