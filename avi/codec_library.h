// SPDX-License-Identifier: GPL-2.0-or-later
// The codec library: everything of this folder that needs libavformat,
// libavcodec, libavfilter, libswscale or libswresample lives in the plug-in
// libkestrel-libav.so, which the core opens only when a source needs it (a
// container other than AVI, compressed video or audio in an AVI file).
// Uncompressed sources, `kestrel --version` and the rest never map those
// libraries. The plug-in offers this one table; the rest of the tree keeps
// calling the functions of libav_file.h, video_decoder.h and
// audio_decoder.h, which load it when they must.
#pragma once

#include "avi/audio_decoder.h"
#include "avi/avi_file.h"
#include "avi/video_decoder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

// What the plug-in does; one object for the life of the process (the
// plug-in is never closed). Objects it hands out are deleted through their
// virtual destructors, inside the plug-in.
class CodecLibrary {
public:
    virtual std::unique_ptr<AviFile> openFile(const std::string& path,
                                              std::string* error) const = 0;
    virtual void setDecoderThreadBudget(int threads) const = 0;
    virtual bool haveVideoDecoder(const std::vector<std::uint8_t>& format,
                                  std::uint32_t fccHandler) const = 0;
    virtual std::unique_ptr<VideoDecoder> openVideoDecoder(const std::vector<std::uint8_t>& format,
                                                           std::uint32_t fccHandler,
                                                           CodedFrameSource& frames,
                                                           std::string* why) const = 0;
    virtual AudioDelivery planAudio(const std::vector<std::uint8_t>& format,
                                    Resampling resampling) const = 0;
    virtual std::unique_ptr<AviStream> openDecodedAudio(AviStream& source,
                                                        std::string* why) const = 0;
    // "libavcodec 59.37.100, libavformat ..." as the plug-in runs with them.
    virtual std::string versions() const = 0;

protected:
    ~CodecLibrary() = default;
};

// The plug-in's file name, and the one symbol it exports.
inline constexpr const char* kCodecLibraryFile = "libkestrel-libav.so";
inline constexpr const char* kCodecLibraryEntry = "kestrelCodecLibrary";
// The plug-in and the core that opens it must come from the same build of
// the tree: the table above is C++ and has no other protection. The entry
// gives null for any other stamp.
#define KESTREL_CODEC_LIBRARY_STAMP "kestrel " KESTREL_CODEC_LIBRARY_VERSION " codec table 1"

} // namespace kestrel

extern "C" {
using KestrelCodecLibraryEntry = const kestrel::CodecLibrary* (*)(const char* stamp);
}
