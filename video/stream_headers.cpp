// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/stream_headers.h"

#include "video/bit_writer.h"
#include "video/picture_parameters.h"
#include "video/video_sequence.h"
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
    // Rounded to whole pictures per second, so 29.97 counts as 30 and no numbers are dropped.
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
    // Bit 12 is the marker. At 25 pictures per second, n = 107 is 4 s and 7 pictures: 4096 + 256 +
    // 7 = 4359.
    return std::uint32_t((hours << 19) | (minutes << 13) | (1 << 12) | (seconds << 6) | pictures);
}

void PutSequenceHeader(BitWriter& w, const VideoSequence& sequence)
{
    w.AlignToByte();
    w.PutBits(kSequenceHeaderCode, 32);
    w.PutBits(std::uint32_t(sequence.geometry.horizontal_size), 12);
    w.PutBits(std::uint32_t(sequence.geometry.vertical_size), 12);
    w.PutBits(std::uint32_t(sequence.pel_aspect_ratio), 4);
    w.PutBits(std::uint32_t(sequence.frame_rate_code), 4);
    w.PutBits(bitRateField(sequence.bit_rate), 18);
    w.PutBits(1, 1); // marker
    w.PutBits(std::uint32_t(sequence.vbv_buffer_size), 10);
    w.PutBits(std::uint32_t(sequence.constrained_parameters_flag), 1);
    w.PutBits(std::uint32_t(sequence.loadIntraQuantMatrix), 1);
    if (sequence.loadIntraQuantMatrix != 0)
        putMatrixZigZag(w, sequence.intraQuantMatrix);
    w.PutBits(std::uint32_t(sequence.loadNonIntraQuantMatrix), 1);
    if (sequence.loadNonIntraQuantMatrix != 0)
        putMatrixZigZag(w, sequence.nonIntraQuantMatrix);
}

void PutUserData(BitWriter& w, std::string_view text)
{
    w.AlignToByte();
    w.PutBits(kUserDataStartCode, 32);
    for (char c : text)
        w.PutBits(static_cast<unsigned char>(c), 8);
}

void PutGopHeader(BitWriter& w, const VideoSequence& sequence, std::int32_t firstPicture,
                  std::int32_t closed)
{
    w.AlignToByte();
    w.PutBits(kGroupStartCode, 32);
    w.PutBits(TimeCode(sequence.frame_rate, std::int64_t(sequence.timeCodeBase) + firstPicture),
              25);
    w.PutBits(closed != 0 ? 1u : 0u, 1);
    w.PutBits(0, 1); // broken_link
}

void PutPictureHeader(BitWriter& w, const PictureParameters& picture, std::int32_t vbvDelay)
{
    w.AlignToByte();
    w.PutBits(kPictureStartCode, 32);
    w.PutBits(std::uint32_t(picture.temporal_reference), 10);
    w.PutBits(std::uint32_t(picture.picture_coding_type), 3);
    w.PutBits(std::uint32_t(vbvDelay), 16);
    if (picture.picture_coding_type == kPictureP || picture.picture_coding_type == kPictureB) {
        w.PutBits(0, 1); // full_pel_forward_vector
        w.PutBits(std::uint32_t(picture.forward_hor_f_code), 3);
    }
    if (picture.picture_coding_type == kPictureB) {
        w.PutBits(0, 1); // full_pel_backward_vector
        w.PutBits(std::uint32_t(picture.backward_hor_f_code), 3);
    }
    w.PutBits(0, 1); // extra_bit_picture
}

void PutSequenceEnd(BitWriter& w)
{
    w.AlignToByte();
    w.PutBits(kSequenceEndCode, 32);
}

} // namespace kestrel
