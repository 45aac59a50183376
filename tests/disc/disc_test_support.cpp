// SPDX-License-Identifier: GPL-2.0-or-later
#include "disc/disc_test_support.h"

#include "avi/avi_sample.h"
#include "jobs/conversion_driver.h"
#include "jobs/encoder_stages.h"
#include "mux/pack_layout.h"
#include "support/recording_owner.h"

#include <algorithm>
#include <cstdio>

namespace kestrel::testing {

bool convertSample(const std::string& dir, const std::string& target, double seconds, bool pal,
                   bool videoCd)
{
    AviSampleOptions sample;
    sample.width = 352;
    sample.height = pal ? 288 : 240;
    sample.fpsNumerator = pal ? 25 : 30000;
    sample.fpsDenominator = pal ? 1 : 1001;
    sample.seconds = seconds;
    const std::string source = dir + "/source.avi";
    if (!writeSampleAvi(source, sample))
        return false;
    ConversionJob job;
    job.sourcePath.set(source);
    job.outputPath.set(target);
    job.settings.fixedFrameRate = 1;
    job.settings.frameRateCode = pal ? 3 : 4;
    if (videoCd) {
        job.profileState.set(" 6  4  1");
        job.settings.videoCdFormat = 1;
        job.settings.audioRateIndex = 10;
        job.settings.videoKbps = 1150;
        job.settings.videoRateKB = 143;
    } else {
        job.profileState.set(" 3  4  1");
        job.settings.audioRateIndex = 10;
        job.settings.videoKbps = 1400;
        job.settings.videoRateKB = 175;
    }
    RecordingOwner owner;
    CurrentJob current = handOverJob(job);
    ConversionContext context;
    context.owner = &owner;
    auto stages = makeEncoderStages();
    ConversionDriver driver(context, *stages);
    const int result = driver.run(current);
    std::remove(source.c_str());
    return result == kDriverDone;
}

std::vector<std::uint8_t> withPaddingSectors(const std::vector<std::uint8_t>& stream,
                                             std::size_t sectorSize, std::size_t at, int count)
{
    // A pack of the stream's own kind with one padding packet; its SCR
    // copies the pack before it (a drive goes by the position, not the SCR).
    std::vector<std::uint8_t> sector(stream.begin() + std::ptrdiff_t(at * sectorSize),
                                     stream.begin() +
                                         std::ptrdiff_t(at * sectorSize + kPackHeaderSize));
    const std::size_t packet = sectorSize - kPackHeaderSize;
    sector.push_back(0x00);
    sector.push_back(0x00);
    sector.push_back(0x01);
    sector.push_back(kPaddingStreamId);
    sector.push_back(std::uint8_t((packet - 6) >> 8));
    sector.push_back(std::uint8_t(packet - 6));
    sector.resize(sectorSize, 0xFF);
    std::vector<std::uint8_t> out(stream.begin(),
                                  stream.begin() + std::ptrdiff_t((at + 1) * sectorSize));
    for (int i = 0; i < count; ++i)
        out.insert(out.end(), sector.begin(), sector.end());
    out.insert(out.end(), stream.begin() + std::ptrdiff_t((at + 1) * sectorSize), stream.end());
    return out;
}

} // namespace kestrel::testing
