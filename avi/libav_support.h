// SPDX-License-Identifier: GPL-2.0-or-later
// What the folder's three users of the codec libraries share: owners for
// their objects, the switch that keeps their messages off the console, and
// the conversion of a decoded picture into a bottom-up 24-bit DIB; and the
// codec plug-in's operations (codec_library.h) as its sources define them.
// Included by the plug-in's sources only: the libraries' headers stay there.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "avi/audio_decoder.h"
#include "avi/video_decoder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {
struct SourcePicture;
}

namespace kestrel::libav {

// The plug-in's operations, behind the functions of the same names in
// libav_file.h, video_decoder.h and audio_decoder.h.
std::unique_ptr<AviFile> openFile(const std::string& path, std::string* error);
void setDecoderThreads(int threads);
bool haveVideoDecoder(const std::vector<std::uint8_t>& format, std::uint32_t fccHandler);
std::unique_ptr<VideoDecoder> openVideoDecoder(const std::vector<std::uint8_t>& format,
                                               std::uint32_t fccHandler, CodedFrameSource& frames,
                                               std::string* why);
AudioDelivery planAudio(const std::vector<std::uint8_t>& format, Resampling resampling);
std::unique_ptr<AviStream> openDecodedAudio(AviStream& source, std::string* why);

struct FormatClose {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// The codec library's own messages would go to standard error in the middle
// of our console output; what matters is reported through our own channel.
void quietLibrary();

// The full-range ("J") planar formats are their plain twins with a range
// flag; the scaler wants the twin and the flag.
AVPixelFormat plainTwin(AVPixelFormat format);
bool isFullRange(const AVFrame& f);
// The matrix of the stream, BT.601 for standard definition and BT.709 above
// it when the stream does not say.
int swsColourSpace(const AVFrame& f);

// Scales and converts `f` into the rows of a packed bottom-up BGR24 DIB of
// width x height (`pixels` the first byte after the 40-byte header, rows
// `stride` bytes apart), reusing `scaler`. False when the scaler cannot be
// made or does not give every row.
bool toBottomUpBgr(std::unique_ptr<SwsContext, SwsFree>& scaler, const AVFrame& f, int width,
                   int height, std::uint8_t* pixels, std::size_t stride);

// Whether pictures of this format are Y, Cb, Cr (of any layout or depth)
// rather than RGB, palettised or grey.
bool isYuvFormat(AVPixelFormat format);

// Describes `f` as planes of 8-bit samples. Planar 8-bit formats are
// described as they are; other YUV layouts (packed, semi-planar, deeper
// samples) are first converted at their own size into `scratch` (range and
// matrix kept). The sample aspect is the frame's; rotation is left at 0.
// False when the format is not YUV or cannot be converted.
bool describePicture(const AVFrame& f, std::unique_ptr<SwsContext, SwsFree>& scaler,
                     std::unique_ptr<AVFrame, FrameFree>& scratch, SourcePicture* picture);

} // namespace kestrel::libav
