// SPDX-License-Identifier: GPL-2.0-or-later
// Writes small seed files for the AVI fuzzer: each depth, both row orders,
// AVI 1.0 and OpenDML with several RIFF parts, with and without indexes.
#include "avi/avi_writer.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace kestrel;
    if (argc != 2) {
        std::fprintf(stderr, "usage: avi_seeds DIR\n");
        return 2;
    }
    int n = 0;
    for (const int bits : {8, 16, 24, 32}) {
        for (int kind = 0; kind < 4; ++kind) {
            AviWriterOptions o;
            o.width = 5 + kind;
            o.height = 3;
            o.bitsPerPixel = bits;
            o.topDown = kind % 2 == 1;
            if (bits == 8) {
                o.palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
            }
            o.audioSampleRate = 8000;
            o.audioChannels = 1 + kind % 2;
            o.audioBits = kind < 2 ? 8 : 16;
            o.openDml = kind >= 2;
            o.riffLimit = 4096;
            o.superIndexEntries = 8;
            o.writeIdx1 = kind != 3;
            o.idx1Absolute = kind == 1;
            const std::string path = std::string(argv[1]) + "/seed_" + std::to_string(n++) + ".avi";
            auto w = AviWriter::create(path, o);
            if (!w) {
                return 1;
            }
            std::vector<unsigned char> frame(w->frameBytes());
            std::vector<unsigned char> pcm(std::size_t(12 * o.audioChannels * o.audioBits / 8));
            for (int k = 0; k < 12; ++k) {
                for (std::size_t i = 0; i < frame.size(); ++i) {
                    frame[i] = static_cast<unsigned char>(i * 3 + std::size_t(k));
                }
                w->addAudio(pcm.data(), pcm.size());
                w->addVideoFrame(k == 5 ? nullptr : frame.data(), k == 5 ? 0 : frame.size());
            }
            if (!w->close()) {
                return 1;
            }
        }
    }
    return 0;
}
