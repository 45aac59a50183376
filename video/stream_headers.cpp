// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/stream_headers.h"

#include "video/video_encoder.h"
#include "video/video_tables.h"

#include <cmath>

namespace kestrel {

namespace {

void putMatrixZigZag(BitWriter& w, const std::array<std::uint8_t, 64>& matrix)
{
    for (int k = 0; k < 64; ++k)
        w.PutBits(matrix[kZigZag[std::size_t(k)]], 8);
}

} // namespace

std::uint32_t bitRateField(double bitRate)
{
    // Divided rather than multiplied by 0.0025, which is not exact in binary
    // and would round 1150000 up to 2876.
    if (!(bitRate > 0.0))
        return 0;
    return std::uint32_t(std::ceil(bitRate / 400.0));
}

std::uint32_t TimeCode(double frameRate, std::int64_t n)
{
    std::int64_t fps = std::int64_t(frameRate + 0.5);
    if (fps < 1)
        fps = 1;
    if (n < 0)
        n = 0;
    const std::int64_t pictures = n % fps;
    const std::int64_t s = n / fps;
    const std::int64_t seconds = s % 60;
    const std::int64_t m = s / 60;
    const std::int64_t minutes = m % 60;
    const std::int64_t hours = (m / 60) % 24;
    return std::uint32_t((hours << 19) | (minutes << 13) | (1 << 12) | (seconds << 6) | pictures);
}

void PutSequenceHeader(VideoEncoder& e)
{
    BitWriter& w = e.bitWriter;
    w.AlignToByte();
    w.PutBits(kSequenceHeaderCode, 32);
    w.PutBits(std::uint32_t(e.geometry().horizontal_size), 12);
    w.PutBits(std::uint32_t(e.geometry().vertical_size), 12);
    w.PutBits(std::uint32_t(e.sequence().pel_aspect_ratio), 4);
    w.PutBits(std::uint32_t(e.sequence().frame_rate_code), 4);
    w.PutBits(bitRateField(e.sequence().bit_rate), 18);
    w.PutBits(1, 1); // marker
    w.PutBits(std::uint32_t(e.sequence().vbv_buffer_size), 10);
    w.PutBits(std::uint32_t(e.sequence().constrained_parameters_flag), 1);
    w.PutBits(std::uint32_t(e.sequence().loadIntraQuantMatrix), 1);
    if (e.sequence().loadIntraQuantMatrix != 0)
        putMatrixZigZag(w, e.sequence().intraQuantMatrix);
    w.PutBits(std::uint32_t(e.sequence().loadNonIntraQuantMatrix), 1);
    if (e.sequence().loadNonIntraQuantMatrix != 0)
        putMatrixZigZag(w, e.sequence().nonIntraQuantMatrix);
}

void PutUserData(VideoEncoder& e, std::string_view text)
{
    BitWriter& w = e.bitWriter;
    w.AlignToByte();
    w.PutBits(kUserDataStartCode, 32);
    for (char c : text)
        w.PutBits(static_cast<unsigned char>(c), 8);
}

void PutGopHeader(VideoEncoder& e, std::int32_t firstPicture, std::int32_t closed)
{
    BitWriter& w = e.bitWriter;
    w.AlignToByte();
    w.PutBits(kGroupStartCode, 32);
    w.PutBits(
        TimeCode(e.sequence().frame_rate, std::int64_t(e.sequence().timeCodeBase) + firstPicture),
        25);
    w.PutBits(closed != 0 ? 1u : 0u, 1);
    w.PutBits(0, 1); // broken_link
}

void PutPictureHeader(VideoEncoder& e, std::int32_t vbvDelay)
{
    BitWriter& w = e.bitWriter;
    w.AlignToByte();
    w.PutBits(kPictureStartCode, 32);
    w.PutBits(std::uint32_t(e.picture().temporal_reference), 10);
    w.PutBits(std::uint32_t(e.pictureType()), 3);
    w.PutBits(std::uint32_t(vbvDelay), 16);
    if (e.pictureType() == kPictureP || e.pictureType() == kPictureB) {
        w.PutBits(0, 1); // full_pel_forward_vector
        w.PutBits(std::uint32_t(e.picture().forward_hor_f_code), 3);
    }
    if (e.pictureType() == kPictureB) {
        w.PutBits(0, 1); // full_pel_backward_vector
        w.PutBits(std::uint32_t(e.picture().backward_hor_f_code), 3);
    }
    w.PutBits(0, 1); // extra_bit_picture
}

void PutSequenceEnd(VideoEncoder& e)
{
    e.bitWriter.AlignToByte();
    e.bitWriter.PutBits(kSequenceEndCode, 32);
}

} // namespace kestrel
