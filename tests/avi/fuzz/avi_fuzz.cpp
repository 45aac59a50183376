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
    auto file = OpenAvi(MakeAviMemorySource(data, size), &error);
    if (!file) {
        return 0;
    }
    volatile std::uint32_t sink = file->Info().width ^ file->Info().length;
    for (int v = 0; AviStream* video = file->GetStream(kStreamTypeVideo, v); ++v) {
        std::int32_t formatSize = 0;
        video->ReadFormat(nullptr, &formatSize);
        BitmapInfoHeader header{};
        formatSize = sizeof header;
        video->ReadFormat(&header, &formatSize);
        auto reader = video->OpenFrameReader();
        if (!reader) {
            continue;
        }
        const std::int64_t n = std::min<std::int64_t>(video->Info().length, 64);
        for (std::int64_t k = -1; k <= n; ++k) {
            if (const std::uint8_t* dib = reader->GetFrame(k)) {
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
                sink = sink + std::uint32_t(reader->LastError().size());
            }
        }
    }
    for (int a = 0; AviStream* audio = file->GetStream(kStreamTypeAudio, a); ++a) {
        WaveFormatEx format{};
        std::int32_t formatSize = sizeof format;
        audio->ReadFormat(&format, &formatSize);
        std::vector<std::uint8_t> block(4608);
        std::int64_t pos = 0;
        for (int i = 0; i < 32; ++i) {
            std::int32_t bytes = 0;
            std::int32_t samples = 0;
            if (audio->Read(pos, 2304, block.data(), std::int32_t(block.size()), &bytes,
                            &samples) != 0 ||
                samples <= 0) {
                sink = sink + std::uint32_t(audio->LastError().size());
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
        audio->Read(std::int64_t(audio->Info().length) / 2, 4608, block.data(), 4608, &bytes,
                    &samples);
        audio->Read(std::int64_t(audio->Info().length) + 1, 1, block.data(), 4608, &bytes,
                    &samples);
        // The decoding path: what a conversion of non-native audio reads.
        if (planAudio(audio->Format(), Resampling::Filter).kind == AudioDelivery::Kind::Decoded) {
            if (auto pcm = openDecodedAudio(*audio)) {
                std::int64_t at = 0;
                for (int i = 0; i < 16; ++i) {
                    if (pcm->Read(at, 1152, block.data(), std::int32_t(block.size()), &bytes,
                                  &samples) != 0 ||
                        samples <= 0) {
                        break;
                    }
                    if (bytes < 0 || std::size_t(bytes) > block.size()) {
                        __builtin_trap();
                    }
                    at += samples;
                }
                pcm->Read(0, 16, block.data(), std::int32_t(block.size()), &bytes, &samples);
            }
        }
    }
    (void)sink;
    return 0;
}
