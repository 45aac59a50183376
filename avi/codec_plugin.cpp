// SPDX-License-Identifier: GPL-2.0-or-later
// The codec plug-in's one exported symbol: the table of codec_library.h
// over the decoders, the other-container reader and the audio path of this
// folder. Everything else in the plug-in is hidden.
#include "avi/codec_library.h"
#include "avi/libav_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace kestrel::libav {
namespace {

std::string dotted(unsigned version)
{
    return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
           std::to_string(version & 0xFF);
}

class Plugin final : public CodecLibrary {
public:
    std::unique_ptr<AviFile> openFile(const std::string& path, std::string* error) const override
    {
        return libav::openFile(path, error);
    }
    void setDecoderThreadBudget(int threads) const override { setDecoderThreads(threads); }
    bool haveVideoDecoder(const std::vector<std::uint8_t>& format,
                          std::uint32_t fccHandler) const override
    {
        return libav::haveVideoDecoder(format, fccHandler);
    }
    std::unique_ptr<VideoDecoder> openVideoDecoder(const std::vector<std::uint8_t>& format,
                                                   std::uint32_t fccHandler,
                                                   CodedFrameSource& frames,
                                                   std::string* why) const override
    {
        return libav::openVideoDecoder(format, fccHandler, frames, why);
    }
    AudioDelivery planAudio(const std::vector<std::uint8_t>& format,
                            Resampling resampling) const override
    {
        return libav::planAudio(format, resampling);
    }
    std::unique_ptr<AviStream> openDecodedAudio(AviStream& source, std::string* why) const override
    {
        return libav::openDecodedAudio(source, why);
    }
    std::string versions() const override
    {
        return "libavcodec " + dotted(avcodec_version()) + ", libavformat " +
               dotted(avformat_version()) + ", libavutil " + dotted(avutil_version()) +
               ", libswscale " + dotted(swscale_version()) + ", libswresample " +
               dotted(swresample_version());
    }
};

} // namespace
} // namespace kestrel::libav

extern "C" __attribute__((visibility("default"))) const kestrel::CodecLibrary*
kestrelCodecLibrary(const char* stamp)
{
    static const kestrel::libav::Plugin plugin;
    if (!stamp || std::strcmp(stamp, KESTREL_CODEC_LIBRARY_STAMP) != 0)
        return nullptr;
    return &plugin;
}
