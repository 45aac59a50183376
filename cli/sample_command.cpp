#include "cli/commands.h"
#include "jobs/avi_sample.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace kestrel::cli {

namespace {

bool ParseSize(const std::string& text, int* width, int* height)
{
    char extra = 0;
    return std::sscanf(text.c_str(), "%dx%d%c", width, height, &extra) == 2 && *width > 0 &&
           *height > 0 && *width <= 4095 && *height <= 4095;
}

// "25", "29.97", "30000/1001" -> numerator / denominator. The usual NTSC
// spellings map to the exact 1001 rates.
bool ParseRate(const std::string& text, std::uint32_t* numerator, std::uint32_t* denominator)
{
    unsigned n = 0, d = 0;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%u/%u%c", &n, &d, &extra) == 2 && n > 0 && d > 0) {
        *numerator = n;
        *denominator = d;
        return true;
    }
    double value = 0;
    if (std::sscanf(text.c_str(), "%lf%c", &value, &extra) != 1 || !(value > 0) || value > 1000)
        return false;
    for (double exact : {24000.0 / 1001, 30000.0 / 1001, 60000.0 / 1001}) {
        if (std::fabs(value - exact) < 0.006) {
            *numerator = std::uint32_t(std::lround(exact * 1001));
            *denominator = 1001;
            return true;
        }
    }
    *denominator = 1000;
    *numerator = std::uint32_t(std::lround(value * 1000));
    return *numerator > 0;
}

} // namespace

int RunSample(const SampleOptions& options)
{
    AviSampleOptions sample;
    if (!ParseSize(options.size, &sample.width, &sample.height)) {
        std::cerr << "kestrel: --size must be WIDTHxHEIGHT, each 1..4095\n";
        return kExitUsage;
    }
    if (!ParseRate(options.fps, &sample.fpsNumerator, &sample.fpsDenominator)) {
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
    if (!WriteSampleAvi(options.output, sample, &error)) {
        std::cerr << "kestrel: " << error << '\n';
        return 1;
    }
    std::cout << "wrote " << options.output << '\n';
    return 0;
}

} // namespace kestrel::cli
