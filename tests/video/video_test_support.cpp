// SPDX-License-Identifier: GPL-2.0-or-later
#include "video_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>

namespace kestrel::testing {
namespace {

constexpr int kTextureSize = 512; // power of two: coordinates wrap with a mask

// A smooth texture with fine grain, built once; frames show a panning window
// of it, so the motion search has real motion to find.
const std::vector<Rgb>& texture()
{
    static const std::vector<Rgb> texture = [] {
        std::vector<Rgb> t(std::size_t(kTextureSize) * kTextureSize);
        const double pi2 = 6.283185307179586;
        for (int y = 0; y < kTextureSize; ++y) {
            for (int x = 0; x < kTextureSize; ++x) {
                const double a = std::sin(pi2 * x / 64.0) * std::cos(pi2 * y / 48.0);
                const double b = std::sin(pi2 * (x + y) / 128.0);
                const double c = std::cos(pi2 * (x - 2 * y) / 256.0);
                const int grain = int((unsigned(x) * 7919u + unsigned(y) * 104729u) % 13u) - 6;
                auto clampByte = [](double v) {
                    return std::uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
                };
                t[std::size_t(y) * kTextureSize + x] = {clampByte(128 + 60 * a + 30 * b + grain),
                                                        clampByte(120 + 50 * b + 40 * c + grain),
                                                        clampByte(110 + 70 * c - 30 * a + grain)};
            }
        }
        return t;
    }();
    return texture;
}

} // namespace

Rgb testPicturePixel(int x, int y, int t)
{
    const int squareX = 10 + 3 * t, squareY = 8 + 2 * t;
    if (x >= squareX && x < squareX + 24 && y >= squareY && y < squareY + 24)
        return {220, 40, 40};
    const int tx = (x + 2 * t) & (kTextureSize - 1);
    const int ty = (y + t) & (kTextureSize - 1);
    return texture()[std::size_t(ty) * kTextureSize + std::size_t(tx)];
}

Rgb smpteBarsPixel(int x, int y, int width, int height)
{
    // 75 % white, yellow, cyan, green, magenta, red, blue.
    static const Rgb kBars[7] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                 {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
    static const Rgb kReverse[7] = {{0, 0, 191},   {19, 19, 19}, {191, 0, 191},  {19, 19, 19},
                                    {0, 191, 191}, {19, 19, 19}, {191, 191, 191}};
    const int bar = std::min(6, x * 7 / std::max(width, 1));
    if (y < height * 2 / 3)
        return kBars[bar];
    if (y < height * 3 / 4)
        return kReverse[bar];
    // -I, 100 % white, +Q, black, then the PLUGE steps and black.
    const int part = std::min(5, x * 6 / std::max(width, 1));
    static const Rgb kBottom[6] = {{0, 33, 76},  {255, 255, 255}, {50, 0, 106},
                                   {19, 19, 19}, {9, 9, 9},       {29, 29, 29}};
    return kBottom[part];
}

SyntheticFrameReader::SyntheticFrameReader(int width, int height, int bitCount, int frames,
                                           bool bars)
    : m_width(width), m_height(height), m_bitCount(bitCount), m_frames(frames),
      m_stride(((width * bitCount / 8) + 3) & ~3), m_bars(bars)
{
    const std::size_t palette = bitCount == 8 ? 256 * 4 : 0;
    m_dib.assign(sizeof(BitmapInfoHeader) + palette + std::size_t(m_stride) * std::size_t(height),
                 0);
    BitmapInfoHeader h{};
    h.biSize = sizeof(BitmapInfoHeader);
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = std::uint16_t(bitCount);
    h.biCompression = 0;
    h.biSizeImage = std::uint32_t(m_stride * height);
    h.biClrUsed = bitCount == 8 ? 256 : 0;
    std::memcpy(m_dib.data(), &h, sizeof h);
    if (bitCount == 8) {
        // 3-3-2 colour cube.
        std::uint8_t* p = m_dib.data() + sizeof h;
        for (int i = 0; i < 256; ++i) {
            p[4 * i + 2] = std::uint8_t(((i >> 5) & 7) * 255 / 7);
            p[4 * i + 1] = std::uint8_t(((i >> 2) & 7) * 255 / 7);
            p[4 * i + 0] = std::uint8_t((i & 3) * 255 / 3);
        }
    }
}

const std::uint8_t* SyntheticFrameReader::getFrame(std::int64_t index)
{
    requested.push_back(index);
    if (index < 0 || index >= m_frames)
        return nullptr;
    for (std::int64_t f : failing)
        if (f == index)
            return nullptr;
    std::uint8_t* pixels =
        m_dib.data() + sizeof(BitmapInfoHeader) + (m_bitCount == 8 ? 256 * 4 : 0);
    const int t = int(index);
    for (int y = 0; y < m_height; ++y) {
        std::uint8_t* row = pixels + std::size_t(m_height - 1 - y) * std::size_t(m_stride);
        for (int x = 0; x < m_width; ++x) {
            Rgb c = m_bars ? smpteBarsPixel(x, y, m_width, m_height) : testPicturePixel(x, y, t);
            if (cells) {
                std::uint32_t h =
                    std::uint32_t(x) * 0x9e3779b1u ^ std::uint32_t(y + t) * 0x85ebca77u;
                h ^= h >> 15;
                h *= 0x2c1b3c6du;
                h ^= h >> 13;
                const std::uint8_t v = flatBottom && 3 * y >= 2 * m_height ? 128
                                       : (h & 1) != 0                      ? 255
                                                                           : 0;
                c = Rgb{v, v, v};
            }
            switch (m_bitCount) {
            case 8:
                row[x] = std::uint8_t((c.r >> 5) << 5 | (c.g >> 5) << 2 | (c.b >> 6));
                break;
            case 16: {
                const unsigned v = unsigned(c.r >> 3) << 10 | unsigned(c.g >> 3) << 5 | (c.b >> 3);
                row[2 * x] = std::uint8_t(v);
                row[2 * x + 1] = std::uint8_t(v >> 8);
                break;
            }
            case 24:
                row[3 * x] = c.b;
                row[3 * x + 1] = c.g;
                row[3 * x + 2] = c.r;
                break;
            default:
                row[4 * x] = c.b;
                row[4 * x + 1] = c.g;
                row[4 * x + 2] = c.r;
                row[4 * x + 3] = 0;
                break;
            }
        }
    }
    return m_dib.data();
}

EncoderSettings videoOnlySettings(std::uint32_t videoRateKB)
{
    EncoderSettings s;
    s.videoRateKB = videoRateKB;
    s.videoOnly = 1;
    s.ignoreReadErrors = 1;
    s.vbvBufferSize = 20;
    s.searchMagnitude = 0;
    s.fixedFrameRate = 0; // matched to the source
    return s;
}

SyntheticFrameReader* openSynthetic(ConversionContext& context, const SyntheticSource& source)
{
    auto reader = std::make_unique<SyntheticFrameReader>(
        source.width, source.height, source.bitCount, source.frames, source.bars);
    SyntheticFrameReader* raw = reader.get();
    raw->cells = source.cells;
    raw->flatBottom = source.flatBottom;
    AviFileInfo& info = context.source.fileInfo;
    info = AviFileInfo{};
    info.width = std::uint32_t(source.width);
    info.height = std::uint32_t(source.height);
    info.rate = source.rate;
    info.scale = source.scale;
    info.length = std::uint32_t(source.frames);
    info.streams = 1;
    std::memcpy(&context.source.frame0Header, raw->getFrame(0), sizeof(BitmapInfoHeader));
    raw->requested.clear();
    context.source.frameReader = std::move(reader);
    context.source.previousGoodFrame = 0;
    return raw;
}

bool openAvi(ConversionContext& context, const std::string& path)
{
    SourceMedia& s = context.source;
    s.file = AviFile::open(path);
    if (!s.file)
        return false;
    s.fileInfo = s.file->info();
    s.video = s.file->getStream(kStreamTypeVideo, 0);
    if (!s.video)
        return false;
    s.frameReader = s.video->openFrameReader();
    if (!s.frameReader)
        return false;
    const std::uint8_t* frame0 = s.frameReader->getFrame(0);
    if (!frame0)
        return false;
    std::memcpy(&s.frame0Header, frame0, sizeof(BitmapInfoHeader));
    s.previousGoodFrame = 0;
    return true;
}

bool haveFfmpeg()
{
    static const bool have = std::system("ffmpeg -version >/dev/null 2>&1") == 0 &&
                             std::system("ffprobe -version >/dev/null 2>&1") == 0;
    return have;
}

int runCommand(const std::string& command, std::string* output)
{
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DecodedStream decodeWithFfmpeg(const std::string& path, bool strict)
{
    DecodedStream d;
    const std::string yuv = path + ".decoded.yuv";
    d.exitStatus = runCommand(
        std::string("ffmpeg -nostdin -v error ") + (strict ? "-err_detect explode -xerror " : "") +
            "-i '" + path + "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y '" + yuv + "'",
        &d.messages);
    // One probe: the stream's size, then the picture types in display order.
    std::string probe;
    runCommand(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,height:frame=pict_type "
        "-of csv=p=0 '" +
            path + "'",
        &probe);
    for (std::size_t at = 0; at < probe.size();) {
        std::size_t end = probe.find('\n', at);
        if (end == std::string::npos)
            end = probe.size();
        std::string line = probe.substr(at, end - at);
        while (!line.empty() && (line.back() == ',' || line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.size() == 1 && (line[0] == 'I' || line[0] == 'P' || line[0] == 'B'))
            d.pictureTypes.push_back(line[0]);
        else if (d.width == 0)
            std::sscanf(line.c_str(), "%d,%d", &d.width, &d.height);
        at = end + 1;
    }
    std::ifstream in(yuv, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    std::remove(yuv.c_str());
    const std::size_t frameSize =
        d.width > 0 && d.height > 0 ? std::size_t(d.width) * d.height +
                                          2 * std::size_t((d.width + 1) / 2) * ((d.height + 1) / 2)
                                    : 0;
    for (std::size_t at = 0; frameSize && at + frameSize <= bytes.size(); at += frameSize)
        d.frames.emplace_back(bytes.begin() + std::ptrdiff_t(at),
                              bytes.begin() + std::ptrdiff_t(at + frameSize));
    return d;
}

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t count)
{
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    if (sum == 0)
        return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 * double(count) / sum);
}

bool endsWithSequenceEnd(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0 && bytes.size() - end < 4)
        --end;
    return end >= 4 && bytes[end - 4] == 0 && bytes[end - 3] == 0 && bytes[end - 2] == 1 &&
           bytes[end - 1] == 0xB7;
}

} // namespace kestrel::testing
