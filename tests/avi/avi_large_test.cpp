// SPDX-License-Identifier: GPL-2.0-or-later
// Offsets beyond 4 GiB: a sparse OpenDML file whose later parts lie past the
// 32-bit range (the JUNK bodies are holes, so it costs no disk space).
#include "avi_test_util.h"
#include "avi/avi_file.h"
#include "avi/avi_source.h"
#include "avi/avi_writer.h"
#include "support/recording_owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kestrel::testing {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;

bool writeSparse(const std::string& path, bool odmlIndex, std::string* why)
{
    AviWriterOptions o;
    o.width = 8;
    o.height = 4;
    o.bitsPerPixel = 32;
    o.audioSampleRate = 11025;
    o.audioChannels = 1;
    o.audioBits = 8;
    o.openDml = true;
    o.writeOdmlIndex = odmlIndex;
    o.riffLimit = 3 * kGiB + kGiB / 2;
    auto w = AviWriter::create(path, o, why);
    if (!w) {
        return false;
    }
    Bytes frame(w->frameBytes());
    // Frames 0-1 at the start, 2-5 after a 3.25 GiB hole, then a new part
    // with a 2 GiB hole and frames 6-7 beyond 5.25 GiB.
    const std::uint64_t holes[] = {0, 3 * kGiB + kGiB / 4, 0, 2 * kGiB};
    for (int k = 0; k < 8; ++k) {
        if (k % 2 == 0 && holes[k / 2] && !w->addJunk(holes[k / 2])) {
            *why = w->error();
            return false;
        }
        std::fill(frame.begin(), frame.end(), std::uint8_t(k + 1));
        const Bytes pcm(100, std::uint8_t(0x40 + k));
        if (!w->addAudio(pcm.data(), pcm.size()) || !w->addVideoFrame(frame.data(), frame.size())) {
            *why = w->error();
            return false;
        }
    }
    if (!w->close()) {
        *why = w->error();
        return false;
    }
    return true;
}

TEST(AviLarge, SparseOpenDmlBeyond4GiB)
{
    TempDir dir;
    for (const bool odmlIndex : {true, false}) {
        SCOPED_TRACE(odmlIndex ? "OpenDML index" : "scan");
        const std::string path = dir.file(odmlIndex ? "big.avi" : "big_scan.avi");
        std::string why;
        if (!writeSparse(path, odmlIndex, &why)) {
            // Only the file system may stop us, never the writer's logic.
            ASSERT_NE(why.find("failed"), std::string::npos) << why;
            GTEST_SKIP() << "cannot write a sparse 6 GiB file here: " << why;
        }
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        ASSERT_GT(std::uint64_t(st.st_size), 5 * kGiB);
        // Sparse: far less on disk than the apparent size.
        EXPECT_LT(std::uint64_t(st.st_blocks) * 512, 64u << 20);

        std::string error;
        auto file = AviFile::open(path, &error);
        ASSERT_TRUE(file) << error;
        EXPECT_EQ(indexSourceOf(*file), odmlIndex ? AviIndexSource::OpenDml : AviIndexSource::Scan);
        EXPECT_EQ(file->info().length, 8u);
        auto reader = file->getStream(kStreamTypeVideo, 0)->openFrameReader();
        for (int k = 0; k < 8; ++k) {
            const std::uint8_t* dib = reader->getFrame(k);
            ASSERT_TRUE(dib) << k;
            const BitmapInfoHeader h = dibHeader(dib);
            for (std::uint32_t i = 0; i < h.biSizeImage; ++i) {
                ASSERT_EQ(dib[40 + i], k + 1) << "frame " << k;
            }
        }
        AviStream* audio = file->getStream(kStreamTypeAudio, 0);
        ASSERT_EQ(audio->info().length, 800u);
        // One read across all parts and holes.
        std::uint8_t block[4608];
        std::int32_t bytes = 0, samples = 0;
        ASSERT_EQ(audio->read(50, 800, block, sizeof block, &bytes, &samples), 0);
        ASSERT_EQ(samples, 750);
        for (int i = 0; i < 750; ++i) {
            ASSERT_EQ(block[i], 0x40 + (50 + i) / 100) << i;
        }
    }
}

} // namespace
} // namespace kestrel::testing
