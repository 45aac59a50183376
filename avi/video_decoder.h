// SPDX-License-Identifier: GPL-2.0-or-later
// Decoding of compressed AVI video (Motion JPEG, DV, MPEG-4 ASP (DivX, Xvid), H.264,
// packed and planar YUV, ...) to the packed bottom-up 24-bit DIBs the frame
// reader hands out for uncompressed sources. The codec library stays inside
// this file's implementation; callers see only DIBs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

struct SourcePicture;

// The coded frames of one video stream, in file order, as the decoder asks
// for them.
class CodedFrameSource {
public:
    virtual ~CodedFrameSource() = default;
    virtual std::int64_t codedFrameCount() const = 0;
    // The chunk of frame index into data (data.size() is its length); false
    // when the chunk is missing or damaged.
    virtual bool readCodedFrame(std::int64_t index, std::vector<std::uint8_t>& data) = 0;
    // True for a dropped frame: an empty chunk that repeats the previous one.
    virtual bool repeatsPrevious(std::int64_t index) const = 0;
};

// A video stream format (BITMAPINFOHEADER as stored) whose rows the frame
// reader can hand out as they are: compression 0 (BI_RGB).
bool isUncompressedDib(const std::vector<std::uint8_t>& format);

// The stream's compression as users know it: its FourCC as text ("MJPG",
// "H264", "dvsd"), "DIB" for uncompressed rows, or the code in hex when it
// is not printable.
std::string videoCompressionName(const std::vector<std::uint8_t>& format);

// Whether the codec library has a decoder for the stream's compression.
bool haveVideoDecoder(const std::vector<std::uint8_t>& format, std::uint32_t fccHandler);

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;

    // A decoder for a compressed stream; null (with *why set, when given)
    // when the compression has no decoder or the format is unusable. frames
    // must outlive the decoder.
    static std::unique_ptr<VideoDecoder> open(const std::vector<std::uint8_t>& format,
                                              std::uint32_t fccHandler, CodedFrameSource& frames,
                                              std::string* why = nullptr);

    // Frame index (display order) as a packed DIB: the 40-byte header
    // (biBitCount 24, biCompression 0, biHeight positive), then the rows
    // bottom-up, each padded to a multiple of 4 bytes. Valid until the next
    // call. Null when the frame cannot be decoded.
    virtual const std::uint8_t* frame(std::int64_t index) = 0;
    // Whether frames are Y, Cb, Cr pictures that picture() hands out as
    // decoded (planar 8-bit; other layouts converted at their own size).
    virtual bool deliversPictures() const { return false; }
    // Frame index as planes, valid until the next call; null when it cannot
    // be decoded.
    virtual const SourcePicture* picture(std::int64_t index)
    {
        (void)index;
        return nullptr;
    }
    // Fields woven into frames from now on (the cached pictures are
    // decoded again); false when the decoder cannot.
    virtual bool setDeinterlace(bool on) { return !on; }
    // Why the last frame() gave null, when the decoder knows more than that
    // it could not decode it; empty otherwise.
    virtual std::string lastError() const { return {}; }
};

} // namespace kestrel
