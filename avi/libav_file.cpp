// SPDX-License-Identifier: GPL-2.0-or-later
// Containers other than AVI through libavformat. The file's facts come from
// one probe at opening; the frame reader and the audio stream each open the
// file again for a demuxer of their own, since the video and the audio
// stage read at the same time.
#include "avi/libav_file.h"

#include "avi/avi_riff.h"
#include "avi/deinterlacer.h"
#include "avi/libav_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>

namespace kestrel {
namespace {

using namespace libav;

constexpr int kMaxDimension = 4095;
constexpr std::uint32_t kOutputRate = 44100;
// Decoded pictures kept: the encoder asks in coding order, so it steps back
// by up to the I/P distance, and its threaded stage reads a few ahead.
constexpr std::size_t kMinRing = 6;
constexpr std::size_t kMaxRing = 24;
constexpr std::size_t kRingBytes = std::size_t(96) << 20;
// Packets read without a picture coming out before the reader gives up on
// a frame: a stream that stops producing pictures must not be read forever.
constexpr int kMaxIdlePackets = 4096;
constexpr int kMaxDecoderThreads = 4;

std::atomic<int> decoderThreadBudget{int(std::max(1u, std::thread::hardware_concurrency()))};

using FramePtr = std::unique_ptr<AVFrame, FrameFree>;


std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Opens path and reads its stream facts; null with *error when libavformat
// does not recognise it.
std::unique_ptr<AVFormatContext, FormatClose> openInput(const std::string& path, std::string* error)
{
    quietLibrary();
    AVFormatContext* raw = nullptr;
    int code = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (code < 0) {
        if (error)
            *error = path + ": not a video file this program reads (" + avError(code) + ")";
        return nullptr;
    }
    std::unique_ptr<AVFormatContext, FormatClose> input(raw);
    code = avformat_find_stream_info(raw, nullptr);
    if (code < 0) {
        if (error)
            *error = path + ": its streams cannot be read (" + avError(code) + ")";
        return nullptr;
    }
    return input;
}

// The file opened with its best stream of `type` read and every other one
// left out: *stream is that stream's number. Null (with *why) when the file
// cannot be opened or holds no such stream.
std::unique_ptr<AVFormatContext, FormatClose> openOneStream(const std::string& path,
                                                            AVMediaType type, int* stream,
                                                            std::string* why)
{
    auto input = openInput(path, why);
    if (!input)
        return nullptr;
    *stream = av_find_best_stream(input.get(), type, -1, -1, nullptr, 0);
    if (*stream < 0) {
        if (why)
            *why = type == AVMEDIA_TYPE_VIDEO ? "the file holds no video stream"
                                              : "the file holds no audio stream";
        return nullptr;
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (int(i) != *stream)
            input->streams[i]->discard = AVDISCARD_ALL;
    }
    return input;
}

std::unique_ptr<AVCodecContext, CodecContextFree> openDecoder(const AVStream& stream,
                                                              std::string* why)
{
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (!codec) {
        if (why)
            *why = std::string("no decoder for ") + avcodec_get_name(stream.codecpar->codec_id);
        return nullptr;
    }
    std::unique_ptr<AVCodecContext, CodecContextFree> context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), stream.codecpar) < 0) {
        if (why)
            *why = "out of memory";
        return nullptr;
    }
    context->pkt_timebase = stream.time_base;
    if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The picture the container declares bounds what the decoder may
        // allocate; a codec header asking for more is refused below.
        const std::int64_t w = stream.codecpar->width;
        const std::int64_t h = stream.codecpar->height;
        // The decoder checks its buffers' sizes, which are aligned up: a
        // margin of a few blocks.
        context->max_pixels = (w + 128) * (h + 64) * 4;
        context->thread_count = std::min(decoderThreadBudget.load(), kMaxDecoderThreads);
        context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    const int code = avcodec_open2(context.get(), codec, nullptr);
    if (code < 0) {
        if (why)
            *why = std::string("the ") + codec->name + " decoder does not accept this stream (" +
                   avError(code) + ")";
        return nullptr;
    }
    return context;
}

double seconds(std::int64_t ts, AVRational base)
{
    return double(ts) * base.num / base.den;
}


// What the container says of the first video stream, for the file's facts.
struct VideoFacts {
    int index = -1;
    int width = 0;
    int height = 0;
    AVRational rate{0, 1}; // frames per second
    std::int64_t frames = 0;
};

AVRational frameRateOf(const AVStream& s)
{
    AVRational r = s.avg_frame_rate;
    if (r.num <= 0 || r.den <= 0)
        r = s.r_frame_rate;
    if (r.num <= 0 || r.den <= 0)
        r = AVRational{25, 1};
    av_reduce(&r.num, &r.den, r.num, r.den, 1 << 30);
    return r;
}

// The length of a stream in seconds as the container gives it; 0 unknown.
double durationOf(const AVFormatContext& input, const AVStream& s)
{
    if (s.duration != AV_NOPTS_VALUE && s.duration > 0)
        return seconds(s.duration, s.time_base);
    if (input.duration != AV_NOPTS_VALUE && input.duration > 0)
        return double(input.duration) / AV_TIME_BASE;
    return 0;
}

// ---- video ----------------------------------------------------------------

class LibavFrameReader : public AviFrameReader {
public:
    LibavFrameReader(std::string path, int width, int height, AVRational rate, std::int64_t frames,
                     double origin)
        : m_path(std::move(path)), m_width(width), m_height(height), m_rate(rate), m_frames(frames),
          m_originSeconds(origin)
    {
    }
    bool init(std::string* why);
    const std::uint8_t* getFrame(std::int64_t index) override;
    bool deliversPictures() const override { return m_yuv; }
    bool setDeinterlace(bool on) override;
    const SourcePicture* getPicture(std::int64_t index) override;
    std::string lastError() const override { return m_error; }
    // What the container says of the pictures' shape, for those the codec
    // leaves square.
    void setShape(AVRational sampleAspect, int rotation)
    {
        m_sampleAspect = sampleAspect;
        m_rotation = rotation;
    }

private:
    struct Picture {
        double position = 0; // display time in frames from the first picture
        FramePtr frame;
        bool damaged = false;
    };
    // The ring's picture shown as frame index, decoding on as far as
    // needed; null (m_error set) when there is none.
    const Picture* locate(std::int64_t index);
    // Decodes the next picture into the ring; false at the end of the
    // stream (or when nothing comes out of it any more).
    bool decodeNext();
    bool receive();
    void store(AVFrame& f, std::int64_t ts);
    bool seekTo(std::int64_t index, double backFrames);
    bool restartFromBeginning();
    void forgetWoven();
    bool convert(const AVFrame& f);

    std::string m_path;
    int m_width;
    int m_height;
    AVRational m_rate;
    std::int64_t m_frames;
    double m_originSeconds; // the time frame 0 is shown at
    std::string m_error;

    std::unique_ptr<AVFormatContext, FormatClose> m_input;
    std::unique_ptr<AVCodecContext, CodecContextFree> m_decoder;
    std::unique_ptr<AVPacket, PacketFree> m_packet;
    FramePtr m_decoded;
    std::unique_ptr<SwsContext, SwsFree> m_scaler;
    int m_stream = -1;
    AVRational m_timeBase{1, 1};

    std::deque<Picture> m_ring;
    std::size_t m_ringSize = kMinRing;
    bool m_ringAtStart = true; // the ring's first picture is the stream's first
    bool m_flushing = false;   // the end of the file was handed to the decoder
    bool m_ended = false;      // and everything came out of it
    bool m_haveOrigin = false;
    std::int64_t m_origin = 0; // frame 0's time in the stream's time base
    std::int64_t m_lastTs = 0; // of the newest picture, for pictures without one
    std::int64_t m_step = 1;   // one frame in time-base units, for the same

    std::size_t m_stride = 0;
    std::vector<std::uint8_t> m_dib;

    bool m_yuv = false; // the decoder gives Y, Cb, Cr pictures
    AVRational m_sampleAspect{1, 1};
    int m_rotation = 0;
    FramePtr m_scratch; // a picture in a layout the fitting does not take, converted
    std::unique_ptr<SwsContext, SwsFree> m_layoutScaler;
    SourcePicture m_picture;
    std::unique_ptr<Deinterlacer> m_deinterlacer; // when fields are woven
    FramePtr m_woven;
    bool m_wovenFinished = false;
};

bool LibavFrameReader::init(std::string* why)
{
    m_input = openOneStream(m_path, AVMEDIA_TYPE_VIDEO, &m_stream, why);
    if (!m_input)
        return false;
    const AVStream& s = *m_input->streams[m_stream];
    m_timeBase = s.time_base;
    if (m_originSeconds != 0 || s.start_time != AV_NOPTS_VALUE) {
        m_origin = std::llround(m_originSeconds * m_timeBase.den / m_timeBase.num);
        m_haveOrigin = true;
    }
    m_step =
        std::max<std::int64_t>(1, av_rescale_q(1, AVRational{m_rate.den, m_rate.num}, m_timeBase));
    m_decoder = openDecoder(s, why);
    if (!m_decoder)
        return false;
    m_yuv = isYuvFormat(AVPixelFormat(s.codecpar->format));
    m_packet.reset(av_packet_alloc());
    m_decoded.reset(av_frame_alloc());
    if (!m_packet || !m_decoded) {
        if (why)
            *why = "out of memory";
        return false;
    }
    const std::size_t pictureBytes = std::size_t(m_width) * std::size_t(m_height) * 3;
    m_ringSize = std::clamp<std::size_t>(kRingBytes / std::max<std::size_t>(pictureBytes, 1),
                                         kMinRing, kMaxRing);
    m_stride = (std::size_t(m_width) * 3 + 3) & ~std::size_t(3);
    m_dib.assign(40 + m_stride * std::size_t(m_height), 0);
    std::uint8_t* out = m_dib.data();
    putLe32(out + 0, 40);
    putLe32(out + 4, std::uint32_t(m_width));
    putLe32(out + 8, std::uint32_t(m_height));
    putLe16(out + 12, 1);
    putLe16(out + 14, 24);
    putLe32(out + 16, 0);
    putLe32(out + 20, std::uint32_t(m_stride * std::size_t(m_height)));
    return true;
}

void LibavFrameReader::store(AVFrame& f, std::int64_t ts)
{
    Picture p;
    p.position = seconds(ts - m_origin, m_timeBase) * m_rate.num / m_rate.den;
    // Larger pictures than the container declares are refused; smaller
    // ones are scaled up.
    p.damaged = (f.flags & AV_FRAME_FLAG_CORRUPT) != 0 || f.decode_error_flags != 0 ||
                f.width > m_width || f.height > m_height;
    p.frame.reset(av_frame_alloc());
    if (!p.frame)
        return;
    av_frame_move_ref(p.frame.get(), &f);
    m_ring.push_back(std::move(p));
    if (m_ring.size() > m_ringSize) {
        m_ring.pop_front();
        m_ringAtStart = false;
    }
}

bool LibavFrameReader::receive()
{
    for (;;) {
        if (m_deinterlacer && m_deinterlacer->pull(*m_woven)) {
            const std::int64_t ts = m_woven->pts;
            store(*m_woven, ts);
            return true;
        }
        const int code = avcodec_receive_frame(m_decoder.get(), m_decoded.get());
        if (code == AVERROR_EOF) {
            if (m_deinterlacer && !m_wovenFinished) {
                // The filter holds the last picture until it knows it is.
                m_deinterlacer->finish();
                m_wovenFinished = true;
                continue;
            }
            m_ended = true;
            return false;
        }
        if (code < 0)
            return false;
        AVFrame& f = *m_decoded;
        std::int64_t ts = f.best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE)
            ts = m_haveOrigin ? m_lastTs + m_step : 0;
        if (!m_haveOrigin) {
            m_origin = ts;
            m_haveOrigin = true;
        }
        m_lastTs = ts;
        if (f.format >= 0)
            m_yuv = isYuvFormat(AVPixelFormat(f.format));
        if (m_deinterlacer) {
            f.pts = ts;
            if (m_deinterlacer->push(f))
                continue;
        }
        store(f, ts);
        return true;
    }
}

bool LibavFrameReader::setDeinterlace(bool on)
{
    if (on == bool(m_deinterlacer))
        return true;
    if (on) {
        m_deinterlacer = std::make_unique<Deinterlacer>();
        m_woven.reset(av_frame_alloc());
        if (!m_woven) {
            m_deinterlacer.reset();
            return false;
        }
    } else {
        m_deinterlacer.reset();
    }
    // What the ring holds was decoded the other way.
    return restartFromBeginning();
}

bool LibavFrameReader::decodeNext()
{
    for (int idle = 0; idle < kMaxIdlePackets; ++idle) {
        if (receive())
            return true;
        if (m_ended)
            return false;
        if (m_flushing) {
            // Drained without an end-of-file answer: nothing more comes.
            m_ended = true;
            return false;
        }
        const int code = av_read_frame(m_input.get(), m_packet.get());
        if (code < 0) {
            avcodec_send_packet(m_decoder.get(), nullptr);
            m_flushing = true;
            continue;
        }
        if (m_packet->stream_index == m_stream) {
            // A packet the decoder refuses is a picture that never comes.
            avcodec_send_packet(m_decoder.get(), m_packet.get());
        }
        av_packet_unref(m_packet.get());
    }
    m_error = "the video stream stopped giving pictures";
    return false;
}

void LibavFrameReader::forgetWoven()
{
    if (m_deinterlacer)
        m_deinterlacer->reset();
    m_wovenFinished = false;
}

bool LibavFrameReader::restartFromBeginning()
{
    forgetWoven();
    m_ring.clear();
    m_flushing = false;
    m_ended = false;
    m_ringAtStart = true;
    avcodec_flush_buffers(m_decoder.get());
    if (av_seek_frame(m_input.get(), m_stream, m_origin, AVSEEK_FLAG_BACKWARD) >= 0 ||
        avformat_seek_file(m_input.get(), -1, INT64_MIN, 0, 0, 0) >= 0)
        return true;
    // Not seekable at all: read it again from the start.
    std::string why;
    m_input = openInput(m_path, &why);
    if (!m_input) {
        m_error = why;
        return false;
    }
    for (unsigned i = 0; i < m_input->nb_streams; ++i) {
        if (int(i) != m_stream)
            m_input->streams[i]->discard = AVDISCARD_ALL;
    }
    return true;
}

bool LibavFrameReader::seekTo(std::int64_t index, double backFrames)
{
    const double target = std::max(0.0, double(index) - backFrames);
    if (target <= 0)
        return restartFromBeginning();
    const std::int64_t ts =
        m_origin + av_rescale_q(std::int64_t(target * 1000),
                                AVRational{m_rate.den, m_rate.num * 1000}, m_timeBase);
    forgetWoven();
    m_ring.clear();
    m_flushing = false;
    m_ended = false;
    m_ringAtStart = false;
    avcodec_flush_buffers(m_decoder.get());
    if (av_seek_frame(m_input.get(), m_stream, ts, AVSEEK_FLAG_BACKWARD) < 0)
        return restartFromBeginning();
    return true;
}

bool LibavFrameReader::convert(const AVFrame& f)
{
    return toBottomUpBgr(m_scaler, f, m_width, m_height, m_dib.data() + 40, m_stride);
}

const std::uint8_t* LibavFrameReader::getFrame(std::int64_t index)
{
    const Picture* p = locate(index);
    if (!p)
        return nullptr;
    if (!convert(*p->frame)) {
        m_error = "frame " + std::to_string(index) + " could not be converted";
        return nullptr;
    }
    return m_dib.data();
}

const SourcePicture* LibavFrameReader::getPicture(std::int64_t index)
{
    const Picture* p = locate(index);
    if (!p)
        return nullptr;
    const AVFrame& f = *p->frame;
    // Smaller pictures than the container's are refused here: the fitting
    // takes the declared size.
    if (f.width != m_width || f.height != m_height ||
        !describePicture(f, m_layoutScaler, m_scratch, &m_picture)) {
        m_error = "frame " + std::to_string(index) + " could not be converted";
        return nullptr;
    }
    if (f.sample_aspect_ratio.num <= 0 || f.sample_aspect_ratio.den <= 0) {
        m_picture.sampleAspectNum = m_sampleAspect.num;
        m_picture.sampleAspectDen = m_sampleAspect.den;
    }
    m_picture.rotation = m_rotation;
    return &m_picture;
}

const LibavFrameReader::Picture* LibavFrameReader::locate(std::int64_t index)
{
    m_error.clear();
    if (index < 0 || index >= m_frames) {
        m_error = "frame " + std::to_string(index) + " is beyond the end of the stream";
        return nullptr;
    }
    // The picture shown at index / rate: the last one whose time rounds to
    // that frame or before it.
    const double limit = double(index) + 0.5;
    int seeks = 0;
    double back = 0;
    for (;;) {
        if (!m_ring.empty() && !m_ringAtStart && m_ring.front().position >= limit) {
            // Before the ring: seek back, further each time the seek lands
            // after the frame.
            if (seeks++ >= 6) {
                if (!restartFromBeginning())
                    return nullptr;
            } else if (!seekTo(index, back)) {
                return nullptr;
            }
            back = back == 0 ? 2 * double(m_rate.num) / m_rate.den : back * 4;
            if (!decodeNext())
                break;
            continue;
        }
        std::size_t found = m_ring.size();
        for (std::size_t i = 0; i < m_ring.size(); ++i) {
            if (m_ring[i].position < limit)
                found = i;
        }
        if (found == m_ring.size() && m_ringAtStart && !m_ring.empty())
            found = 0; // before the first picture: the first is shown
        const bool settled = found + 1 < m_ring.size() || (m_ended && found < m_ring.size());
        if (settled) {
            const Picture& p = m_ring[found];
            // The last picture lasts a frame, and a little more for a
            // container that states its length loosely; frames beyond
            // that are missing (a file cut short), not repeats of it.
            if (found + 1 == m_ring.size() && limit > p.position + 2.0) {
                m_error =
                    "frame " + std::to_string(index) + " is beyond the last picture in the file";
                return nullptr;
            }
            if (p.damaged) {
                m_error = "frame " + std::to_string(index) + " is damaged (the decoder " +
                          (p.frame->width > m_width || p.frame->height > m_height
                               ? "gave a picture of another size)"
                               : "concealed errors in it)");
                return nullptr;
            }
            return &p;
        }
        if (!m_ring.empty() && !m_ringAtStart && found == m_ring.size())
            continue; // handled by the seek above
        if (!decodeNext()) {
            if (m_ring.empty()) {
                if (m_error.empty())
                    m_error = "frame " + std::to_string(index) + " cannot be decoded";
                return nullptr;
            }
            m_ended = true;
        }
    }
    if (m_error.empty())
        m_error = "frame " + std::to_string(index) + " cannot be decoded";
    return nullptr;
}

// The frames of a stream whose pictures the converter does not take: each
// says why.
class RefusedFrameReader : public AviFrameReader {
public:
    explicit RefusedFrameReader(std::string why) : m_why(std::move(why)) {}
    const std::uint8_t* getFrame(std::int64_t) override { return nullptr; }
    std::string lastError() const override { return m_why; }

private:
    std::string m_why;
};

class LibavVideoStream : public AviStream {
public:
    LibavVideoStream(std::string path, const AviStreamInfo& info, std::vector<std::uint8_t> format,
                     int width, int height, AVRational rate, double origin)
        : m_path(std::move(path)), m_info(info), m_format(std::move(format)), m_width(width),
          m_height(height), m_rate(rate), m_origin(origin)
    {
    }
    void setDeclaredSize(std::uint32_t width, std::uint32_t height)
    {
        m_declaredWidth = width;
        m_declaredHeight = height;
    }
    void setShape(AVRational sampleAspect, int rotation)
    {
        m_sampleAspect = sampleAspect;
        m_rotation = rotation;
    }
    const AviStreamInfo& info() const override { return m_info; }
    const std::vector<std::uint8_t>& format() const override { return m_format; }
    int read(std::int64_t, std::int32_t, void*, std::int32_t, std::int32_t* bytesRead,
             std::int32_t* samplesRead) override
    {
        *bytesRead = 0;
        *samplesRead = 0;
        return -1;
    }
    std::unique_ptr<AviFrameReader> openFrameReader() override
    {
        if (m_width <= 0 || m_height <= 0) {
            const std::uint32_t w = m_declaredWidth;
            const std::uint32_t h = m_declaredHeight;
            return std::make_unique<RefusedFrameReader>(
                w == 0 || h == 0
                    ? std::string("the container gives no picture size")
                    : "the pictures are " + std::to_string(w) + "x" + std::to_string(h) +
                          ", more than the 4095x4095 this "
                          "program takes");
        }
        auto reader = std::make_unique<LibavFrameReader>(m_path, m_width, m_height, m_rate,
                                                         std::int64_t(m_info.length), m_origin);
        std::string why;
        if (!reader->init(&why))
            return nullptr;
        reader->setShape(m_sampleAspect, m_rotation);
        return reader;
    }

private:
    std::string m_path;
    AviStreamInfo m_info;
    std::vector<std::uint8_t> m_format;
    int m_width;
    int m_height;
    AVRational m_rate;
    double m_origin;
    std::uint32_t m_declaredWidth = 0;
    std::uint32_t m_declaredHeight = 0;
    AVRational m_sampleAspect{1, 1};
    int m_rotation = 0;
};

// ---- audio ----------------------------------------------------------------

// The first audio stream decoded, mixed down to two channels at most and
// resampled to 44100 Hz 16-bit as a stream: one decoded frame at a time.
class LibavAudioReader {
public:
    // lead: samples of silence before the stream's first, when it starts
    // after the video.
    LibavAudioReader(std::string path, int channels, std::int64_t lead)
        : m_path(std::move(path)), m_channels(channels), m_lead(lead)
    {
    }
    bool open(std::string* why);
    // Up to count samples (of all channels) into out; fewer only at the
    // stream's end.
    std::int64_t read(std::int16_t* out, std::int64_t count);
    std::int64_t position() const { return m_position; }

private:
    bool refill();
    bool resample(const AVFrame* frame);

    std::string m_path;
    int m_channels;
    std::int64_t m_lead;
    std::unique_ptr<AVFormatContext, FormatClose> m_input;
    std::unique_ptr<AVCodecContext, CodecContextFree> m_decoder;
    std::unique_ptr<AVPacket, PacketFree> m_packet;
    FramePtr m_frame;
    std::unique_ptr<SwrContext, SwrFree> m_resampler;
    AVChannelLayout m_inLayout{};
    int m_inRate = 0;
    int m_inFormat = -1;
    int m_stream = -1;
    bool m_flushing = false;
    bool m_ended = false;
    std::vector<std::int16_t> m_pending; // resampled, not yet read
    std::size_t m_pendingAt = 0;
    std::int64_t m_position = 0; // samples read so far
};

bool LibavAudioReader::open(std::string* why)
{
    m_input = openOneStream(m_path, AVMEDIA_TYPE_AUDIO, &m_stream, why);
    if (!m_input)
        return false;
    m_decoder = openDecoder(*m_input->streams[m_stream], why);
    if (!m_decoder)
        return false;
    m_packet.reset(av_packet_alloc());
    m_frame.reset(av_frame_alloc());
    return m_packet && m_frame;
}

bool LibavAudioReader::resample(const AVFrame* frame)
{
    if (frame && (!m_resampler || frame->sample_rate != m_inRate || frame->format != m_inFormat ||
                  av_channel_layout_compare(&frame->ch_layout, &m_inLayout) != 0)) {
        if (frame->sample_rate < int(kMinAudioRate) || frame->sample_rate > int(kMaxAudioRate) ||
            frame->ch_layout.nb_channels <= 0 || frame->ch_layout.nb_channels > 64)
            return false;
        // Whatever the resampler still holds belongs to the old format.
        if (m_resampler)
            resample(nullptr);
        av_channel_layout_uninit(&m_inLayout);
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&m_inLayout, frame->ch_layout.nb_channels);
        else if (av_channel_layout_copy(&m_inLayout, &frame->ch_layout) < 0)
            return false;
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, m_channels);
        SwrContext* swr = nullptr;
        if (swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, int(kOutputRate), &m_inLayout,
                                AVSampleFormat(frame->format), frame->sample_rate, 0,
                                nullptr) < 0 ||
            swr_init(swr) < 0) {
            swr_free(&swr);
            m_resampler.reset();
            return false;
        }
        m_resampler.reset(swr);
        m_inRate = frame->sample_rate;
        m_inFormat = frame->format;
    }
    if (!m_resampler)
        return true;
    const int room = swr_get_out_samples(m_resampler.get(), frame ? frame->nb_samples : 0);
    if (room <= 0)
        return true;
    const std::size_t keep = m_pending.size() - m_pendingAt;
    if (keep > 0)
        std::memmove(m_pending.data(), m_pending.data() + m_pendingAt,
                     keep * sizeof(std::int16_t));
    m_pending.resize(keep + std::size_t(room) * std::size_t(m_channels));
    m_pendingAt = 0;
    std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(m_pending.data() + keep)};
    const int made =
        swr_convert(m_resampler.get(), out, room,
                    frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr,
                    frame ? frame->nb_samples : 0);
    m_pending.resize(keep + std::size_t(std::max(made, 0)) * std::size_t(m_channels));
    return true;
}

bool LibavAudioReader::refill()
{
    for (int idle = 0; idle < (1 << 20); ++idle) {
        const int code = avcodec_receive_frame(m_decoder.get(), m_frame.get());
        if (code == 0) {
            const bool ok = resample(m_frame.get());
            av_frame_unref(m_frame.get());
            if (!ok)
                continue; // a frame in a format we cannot take: left out
            if (m_pending.size() > m_pendingAt)
                return true;
            continue;
        }
        if (code == AVERROR_EOF || m_flushing) {
            if (!m_ended) {
                m_ended = true;
                resample(nullptr);
            }
            return m_pending.size() > m_pendingAt;
        }
        if (av_read_frame(m_input.get(), m_packet.get()) < 0) {
            avcodec_send_packet(m_decoder.get(), nullptr);
            m_flushing = true;
            continue;
        }
        if (m_packet->stream_index == m_stream)
            avcodec_send_packet(m_decoder.get(), m_packet.get());
        av_packet_unref(m_packet.get());
    }
    return false;
}

std::int64_t LibavAudioReader::read(std::int16_t* out, std::int64_t count)
{
    std::int64_t done = 0;
    if (m_lead > 0) {
        done = std::min(m_lead, count);
        std::memset(out, 0, std::size_t(done * m_channels) * sizeof(std::int16_t));
        m_lead -= done;
    }
    while (done < count) {
        if (m_pending.size() <= m_pendingAt && !refill())
            break;
        const std::int64_t have = std::int64_t(m_pending.size() - m_pendingAt) / m_channels;
        const std::int64_t take = std::min(have, count - done);
        std::memcpy(out + done * m_channels, m_pending.data() + m_pendingAt,
                    std::size_t(take * m_channels) * sizeof(std::int16_t));
        m_pendingAt += std::size_t(take * m_channels);
        done += take;
    }
    m_position += done;
    return done;
}

class LibavAudioStream : public AviStream {
public:
    LibavAudioStream(std::string path, const AviStreamInfo& info, std::vector<std::uint8_t> format,
                     int channels, std::int64_t lead)
        : m_path(std::move(path)), m_info(info), m_format(std::move(format)), m_channels(channels),
          m_lead(lead)
    {
    }
    const AviStreamInfo& info() const override { return m_info; }
    const std::vector<std::uint8_t>& format() const override { return m_format; }
    std::string lastError() const override { return m_error; }
    int read(std::int64_t firstSample, std::int32_t count, void* buffer, std::int32_t bufferSize,
             std::int32_t* bytesRead, std::int32_t* samplesRead) override;
    std::unique_ptr<AviFrameReader> openFrameReader() override { return nullptr; }

private:
    std::string m_path;
    AviStreamInfo m_info;
    std::vector<std::uint8_t> m_format;
    int m_channels;
    std::int64_t m_lead;
    std::string m_error;
    std::unique_ptr<LibavAudioReader> m_reader;
    std::vector<std::int16_t> m_skip;
};

int LibavAudioStream::read(std::int64_t firstSample, std::int32_t count, void* buffer,
                           std::int32_t bufferSize, std::int32_t* bytesRead,
                           std::int32_t* samplesRead)
{
    *bytesRead = 0;
    *samplesRead = 0;
    m_error.clear();
    const std::int64_t length = m_info.length;
    if (firstSample < 0 || firstSample >= length || count <= 0)
        return 0;
    const std::int32_t blockBytes = 2 * m_channels;
    std::int64_t want = std::min<std::int64_t>(count, length - firstSample);
    if (buffer)
        want = std::min<std::int64_t>(want, bufferSize / blockBytes);
    if (want <= 0)
        return 0;
    if (!m_reader || m_reader->position() > firstSample) {
        m_reader = std::make_unique<LibavAudioReader>(m_path, m_channels, m_lead);
        if (!m_reader->open(&m_error)) {
            m_reader.reset();
            return -1;
        }
    }
    // Forward to the sample asked for.
    while (m_reader->position() < firstSample) {
        const std::int64_t gap = std::min<std::int64_t>(firstSample - m_reader->position(), 4096);
        m_skip.resize(std::size_t(gap * m_channels));
        if (m_reader->read(m_skip.data(), gap) < gap)
            break;
    }
    auto* out = static_cast<std::int16_t*>(buffer);
    std::vector<std::int16_t> scratch;
    if (!out) {
        scratch.resize(std::size_t(want * m_channels));
        out = scratch.data();
    }
    std::int64_t got = 0;
    if (m_reader->position() == firstSample)
        got = m_reader->read(out, want);
    // The container's length stands: the decoded audio ending a little
    // before it is filled with silence, so that it keeps its place beside
    // the video.
    if (got < want)
        std::memset(out + got * m_channels, 0, std::size_t((want - got) * m_channels) * 2);
    *samplesRead = std::int32_t(want);
    *bytesRead = std::int32_t(want * blockBytes);
    return 0;
}

// ---- the file ---------------------------------------------------------------

// The clockwise turn the stream's display matrix asks for, to the nearest
// quarter; 0 without one.
int rotationOf(const AVStream& s)
{
    const std::uint8_t* matrix = av_stream_get_side_data(&s, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix)
        return 0;
    const double counterClockwise =
        av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    if (std::isnan(counterClockwise))
        return 0;
    const long quarters = std::lround(-counterClockwise / 90.0);
    return int(((quarters % 4) + 4) % 4) * 90;
}

class LibavFile : public AviFile {
public:
    bool init(const std::string& path, std::string* error);
    const AviFileInfo& info() const override { return m_info; }
    MediaFacts facts() const override { return m_facts; }
    AviStream* getStream(std::uint32_t type, int index) override;

private:
    std::string m_path;
    AviFileInfo m_info;
    MediaFacts m_facts;
    std::unique_ptr<LibavVideoStream> m_video;
    std::unique_ptr<LibavAudioStream> m_audio;
};

std::vector<std::uint8_t> bitmapHeader(int width, int height, std::uint32_t compression)
{
    std::vector<std::uint8_t> f(40, 0);
    putLe32(f.data(), 40);
    putLe32(f.data() + 4, std::uint32_t(width));
    putLe32(f.data() + 8, std::uint32_t(height));
    putLe16(f.data() + 12, 1);
    putLe16(f.data() + 14, 24);
    putLe32(f.data() + 16, compression);
    return f;
}

// A FourCC for the codec, as the AVI reader's streams carry one: the
// container's tag when it is printable, else the first letters of the
// codec's name.
std::uint32_t compressionOf(const AVCodecParameters& p)
{
    auto printable = [](std::uint32_t tag) {
        for (int i = 0; i < 4; ++i) {
            const unsigned c = (tag >> (8 * i)) & 0xff;
            if (c < 0x20 || c > 0x7e)
                return false;
        }
        return true;
    };
    if (p.codec_tag != 0 && printable(p.codec_tag))
        return p.codec_tag;
    char name[5] = "    ";
    const char* codec = avcodec_get_name(p.codec_id);
    for (int i = 0; i < 4 && codec[i]; ++i)
        name[i] = codec[i];
    return fourCc(name[0], name[1], name[2], name[3]);
}

bool LibavFile::init(const std::string& path, std::string* error)
{
    m_path = path;
    auto input = openInput(path, error);
    if (!input)
        return false;
    m_facts.container = input->iformat->name;
    m_info.streams = input->nb_streams;
    const int v = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int a = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // Both streams are placed on one time line, from the earlier start.
    auto startOf = [&](int index) {
        const AVStream* s = index >= 0 ? input->streams[index] : nullptr;
        return s && s->start_time != AV_NOPTS_VALUE ? seconds(s->start_time, s->time_base) : NAN;
    };
    const double videoStart = startOf(v);
    const double audioStart = startOf(a);
    double origin = std::isnan(videoStart) ? 0 : videoStart;
    if (!std::isnan(audioStart) && (std::isnan(videoStart) || audioStart < videoStart))
        origin = audioStart;
    if (v >= 0) {
        const AVStream& s = *input->streams[v];
        const AVCodecParameters& p = *s.codecpar;
        const AVRational rate = frameRateOf(s);
        const double duration = durationOf(*input, s);
        std::int64_t frames = 0;
        if (duration > 0)
            frames = std::llround(duration * rate.num / rate.den);
        if (frames <= 0 && s.nb_frames > 0)
            frames = s.nb_frames;
        frames = std::clamp<std::int64_t>(frames, 1, 0x7fffffff);
        m_facts.videoCodec = avcodec_get_name(p.codec_id);
        // Variable when the container's rate and the stream's own differ
        // by more than rounding.
        const AVRational real = s.r_frame_rate;
        m_facts.variableFrameRate = real.num > 0 && real.den > 0 &&
                                    std::fabs(av_q2d(real) - av_q2d(rate)) > 0.002 * av_q2d(rate);
        switch (p.field_order) {
        case AV_FIELD_PROGRESSIVE:
            m_facts.interlaced = 0;
            break;
        case AV_FIELD_TT:
        case AV_FIELD_BB:
        case AV_FIELD_TB:
        case AV_FIELD_BT:
            m_facts.interlaced = 1;
            break;
        default:
            break;
        }
        AVRational sar =
            av_guess_sample_aspect_ratio(input.get(), const_cast<AVStream*>(&s), nullptr);
        if (sar.num <= 0 || sar.den <= 0)
            sar = AVRational{1, 1};
        const int rotation = rotationOf(s);
        m_facts.rotation = rotation;
        const bool turned = rotation == 90 || rotation == 270;
        if (p.width > 0 && p.height > 0)
            av_reduce(&m_facts.aspectNumerator, &m_facts.aspectDenominator,
                      std::int64_t(turned ? p.height : p.width) * (turned ? sar.den : sar.num),
                      std::int64_t(turned ? p.width : p.height) * (turned ? sar.num : sar.den),
                      1 << 20);
        m_info.width = std::uint32_t(std::max(p.width, 0));
        m_info.height = std::uint32_t(std::max(p.height, 0));
        m_info.rate = std::uint32_t(rate.num);
        m_info.scale = std::uint32_t(rate.den);
        m_info.length = std::uint32_t(frames);
        AviStreamInfo si;
        si.fccType = kStreamTypeVideo;
        si.fccHandler = compressionOf(p);
        si.rate = m_info.rate;
        si.scale = m_info.scale;
        si.length = m_info.length;
        // The frame reader is opened only for sizes the converter takes;
        // the size checks then say what is wrong with the others.
        const bool usable =
            p.width > 0 && p.height > 0 && p.width <= kMaxDimension && p.height <= kMaxDimension;
        m_video = std::make_unique<LibavVideoStream>(
            path, si, bitmapHeader(p.width, p.height, compressionOf(p)), usable ? p.width : 0,
            usable ? p.height : 0, rate, origin);
        m_video->setDeclaredSize(std::uint32_t(std::max(p.width, 0)),
                                 std::uint32_t(std::max(p.height, 0)));
        m_video->setShape(sar, rotation);
    }
    if (a >= 0) {
        const AVStream& s = *input->streams[a];
        const AVCodecParameters& p = *s.codecpar;
        m_facts.audioCodec = avcodec_get_name(p.codec_id);
        const int channels = std::clamp(p.ch_layout.nb_channels, 1, 2);
        const bool rateOk =
            p.sample_rate >= int(kMinAudioRate) && p.sample_rate <= int(kMaxAudioRate);
        const double duration = durationOf(*input, s);
        AviStreamInfo si;
        si.fccType = kStreamTypeAudio;
        si.scale = 1;
        si.rate = kOutputRate;
        si.sampleSize = std::uint32_t(2 * channels);
        const std::int64_t lead =
            std::isnan(audioStart) ? 0 : std::llround((audioStart - origin) * kOutputRate);
        si.length = std::uint32_t(
            std::clamp<double>(std::floor(duration * kOutputRate) + double(lead), 0, 0x7fffffff));
        // As the stream is delivered: 16-bit PCM at 44100 Hz. A rate the
        // converter refuses is given as it is, so that the checks name it.
        std::vector<std::uint8_t> f(18, 0);
        putLe16(f.data(), 1);
        putLe16(f.data() + 2, std::uint16_t(channels));
        const std::uint32_t shownRate =
            rateOk ? kOutputRate : std::uint32_t(std::max(p.sample_rate, 0));
        putLe32(f.data() + 4, shownRate);
        putLe32(f.data() + 8, shownRate * std::uint32_t(2 * channels));
        putLe16(f.data() + 12, std::uint16_t(2 * channels));
        putLe16(f.data() + 14, 16);
        // An audio stream that gives no samples is no audio at all.
        LibavAudioReader first(path, channels, 0);
        std::int16_t probe[2 * 64];
        bool hasSamples = false;
        if (rateOk) {
            std::string why;
            hasSamples = first.open(&why) && first.read(probe, 64) > 0;
        }
        if (si.length > 0 && (hasSamples || !rateOk))
            m_audio = std::make_unique<LibavAudioStream>(path, si, std::move(f), channels, lead);
    }
    return true;
}

AviStream* LibavFile::getStream(std::uint32_t type, int index)
{
    if (index != 0)
        return nullptr;
    if (type == kStreamTypeVideo)
        return m_video.get();
    if (type == kStreamTypeAudio)
        return m_audio.get();
    return nullptr;
}

} // namespace

std::unique_ptr<AviFile> libav::openFile(const std::string& path, std::string* error)
{
    auto file = std::make_unique<LibavFile>();
    if (!file->init(path, error))
        return nullptr;
    return file;
}

void libav::setDecoderThreads(int threads)
{
    decoderThreadBudget.store(std::max(1, threads));
}

} // namespace kestrel
