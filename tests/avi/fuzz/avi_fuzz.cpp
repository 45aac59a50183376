// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target for the AVI reader: opens the input from memory and reads
// what a conversion reads (infos, formats, frames, audio), bounded so one
// input stays fast.
#include "avi/audio_decoder.h"
#include "avi/avi_file.h"
#include "avi/avi_source.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kestrel;
    std::string error;
    auto file = openAvi(makeAviMemorySource(data, size), &error);
    if (!file) {
        return 0;
    }
    volatile std::uint32_t sink = file->info().width ^ file->info().length;
    for (int v = 0; AviStream* video = file->getStream(kStreamTypeVideo, v); ++v) {
        std::int32_t formatSize = 0;
        video->readFormat(nullptr, &formatSize);
        BitmapInfoHeader header{};
        formatSize = sizeof header;
        video->readFormat(&header, &formatSize);
        auto reader = video->openFrameReader();
        if (!reader) {
            continue;
        }
        const std::int64_t n = std::min<std::int64_t>(video->info().length, 64);
        for (std::int64_t k = -1; k <= n; ++k) {
            if (const std::uint8_t* dib = reader->getFrame(k)) {
                // Touch the whole image so ASan sees any overrun.
                std::uint32_t image = 0;
                std::uint32_t colours = 0;
                std::uint16_t bits = 0;
                std::memcpy(&image, dib + 20, 4);
                std::memcpy(&colours, dib + 32, 4);
                std::memcpy(&bits, dib + 14, 2);
                const std::size_t palette = bits <= 8 ? 4 * std::size_t(colours) : 0;
                std::uint32_t sum = 0;
                for (std::size_t i = 0; i < 40 + palette + image; i += 61) {
                    sum += dib[i];
                }
                sum += dib[40 + palette + image - 1];
                sink = sink + sum;
            } else {
                sink = sink + std::uint32_t(reader->lastError().size());
            }
        }
    }
    for (int a = 0; AviStream* audio = file->getStream(kStreamTypeAudio, a); ++a) {
        WaveFormatEx format{};
        std::int32_t formatSize = sizeof format;
        audio->readFormat(&format, &formatSize);
        std::vector<std::uint8_t> block(4608);
        std::int64_t pos = 0;
        for (int i = 0; i < 32; ++i) {
            std::int32_t bytes = 0;
            std::int32_t samples = 0;
            if (audio->read(pos, 2304, block.data(), std::int32_t(block.size()), &bytes,
                            &samples) != 0 ||
                samples <= 0) {
                sink = sink + std::uint32_t(audio->lastError().size());
                break;
            }
            if (bytes < 0 || std::size_t(bytes) > block.size()) {
                __builtin_trap();
            }
            pos += samples;
        }
        // Random positions, including past the end.
        std::int32_t bytes = 0;
        std::int32_t samples = 0;
        audio->read(std::int64_t(audio->info().length) / 2, 4608, block.data(), 4608, &bytes,
                    &samples);
        audio->read(std::int64_t(audio->info().length) + 1, 1, block.data(), 4608, &bytes,
                    &samples);
        // The decoding path: what a conversion of non-native audio reads.
        if (planAudio(audio->format(), Resampling::Filter).kind == AudioDelivery::Kind::Decoded) {
            if (auto pcm = openDecodedAudio(*audio)) {
                std::int64_t at = 0;
                for (int i = 0; i < 16; ++i) {
                    if (pcm->read(at, 1152, block.data(), std::int32_t(block.size()), &bytes,
                                  &samples) != 0 ||
                        samples <= 0) {
                        break;
                    }
                    if (bytes < 0 || std::size_t(bytes) > block.size()) {
                        __builtin_trap();
                    }
                    at += samples;
                }
                pcm->read(0, 16, block.data(), std::int32_t(block.size()), &bytes, &samples);
            }
        }
    }
    (void)sink;
    return 0;
}
