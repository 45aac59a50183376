// SPDX-License-Identifier: GPL-2.0-or-later
#include "avi/avi_sample.h"
#include "cli/commands.h"

#include <cstdio>
#include <iostream>

namespace kestrel::cli {

namespace {

bool parseSize(const std::string& text, int* width, int* height)
{
    char extra = 0;
    return std::sscanf(text.c_str(), "%dx%d%c", width, height, &extra) == 2 && *width > 0 &&
           *height > 0 && *width <= 4095 && *height <= 4095;
}

} // namespace

int runSample(const SampleOptions& options)
{
    AviSampleOptions sample;
    if (!parseSize(options.size, &sample.width, &sample.height)) {
        std::cerr << "kestrel: --size must be WIDTHxHEIGHT, each 1..4095\n";
        return kExitUsage;
    }
    if (!parseFrameRate(options.fps, &sample.fpsNumerator, &sample.fpsDenominator)) {
        std::cerr << "kestrel: --fps must be a rate such as 25, 29.97 or 30000/1001\n";
        return kExitUsage;
    }
    sample.seconds = options.seconds;
    sample.depth = options.depth;
    sample.topDown = options.topDown;
    sample.openDml = options.openDml;
    if (options.audio == "none") {
        sample.audioRate = 0;
        sample.audioChannels = 0;
    } else {
        unsigned rate = 0, channels = 0, bits = 0;
        char extra = 0;
        if (std::sscanf(options.audio.c_str(), "%u:%u:%u%c", &rate, &channels, &bits, &extra) !=
                3 ||
            rate == 0 || rate > 192000 || (channels != 1 && channels != 2) ||
            (bits != 8 && bits != 16)) {
            std::cerr << "kestrel: --audio must be RATE:CHANNELS:BITS (channels 1 or 2, bits 8 "
                         "or 16) or none\n";
            return kExitUsage;
        }
        sample.audioRate = rate;
        sample.audioChannels = int(channels);
        sample.audioBits = int(bits);
    }
    std::string error;
    if (!writeSampleAvi(options.output, sample, &error)) {
        std::cerr << "kestrel: " << error << '\n';
        return 1;
    }
    std::cout << "wrote " << options.output << '\n';
    return 0;
}

} // namespace kestrel::cli
