// SPDX-License-Identifier: GPL-2.0-or-later
// Video decoding through libavcodec. Frames are decoded in file order; the
// decoder's output order (which differs from file order for streams with
// B-frames) gives the display numbers. Every packet carries its chunk number
// as its time stamp, so each decoded picture says which chunk it came from:
// that is how pictures are numbered, how key frames are learned for seeking
// back, and how a chunk that fails to decode leaves a gap instead of moving
// every later picture by one.
#include "avi/video_decoder.h"

#include "avi/avi_riff.h"
#include "avi/deinterlacer.h"
#include "avi/libav_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrel {
namespace {

using namespace libav;

// The largest picture we decode (the converter itself takes 4095 x 4095);
// also bounds what a damaged stream can make the decoder allocate.
constexpr int kMaxDimension = 4096;
// A coded frame is never larger than an uncompressed one of the largest
// size at 32 bits; a chunk beyond that is damage.
constexpr std::uint32_t kMaxCodedFrameBytes = 4096u * 4096u * 4u;



AVCodecID codecIdFor(std::uint32_t compression, std::uint32_t fccHandler)
{
    const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
    AVCodecID id = av_codec_get_id(tags, compression);
    if (id == AV_CODEC_ID_NONE && fccHandler != 0)
        id = av_codec_get_id(tags, fccHandler);
    return id;
}


class LibavVideoDecoder : public VideoDecoder {
public:
    LibavVideoDecoder(CodedFrameSource& frames) : m_frames(frames) {}
    bool init(const std::vector<std::uint8_t>& format, std::uint32_t fccHandler, std::string* why);
    const std::uint8_t* frame(std::int64_t index) override;
    bool deliversPictures() const override { return m_yuv; }
    const SourcePicture* picture(std::int64_t index) override;
    bool setDeinterlace(bool on) override;
    std::string lastError() const override { return m_problem; }

private:
    void noteSizeProblem(int width, int height);
    bool restart(std::int64_t index);
    // Feeds the next chunk (or the end of stream) and collects what comes
    // out; false when nothing more can come.
    bool step();
    void collect();
    // The next picture into m_decoded, woven when fields are; false when
    // none is ready.
    bool receive();
    bool convert(const AVFrame& f);
    // The decoded picture shown as frame index; null when there is none.
    const AVFrame* find(std::int64_t index);

    CodedFrameSource& m_frames;
    std::unique_ptr<AVCodecContext, CodecContextFree> m_context;
    std::unique_ptr<AVFrame, FrameFree> m_decoded;
    std::unique_ptr<AVPacket, PacketFree> m_packet;
    std::unique_ptr<SwsContext, SwsFree> m_scaler;
    std::vector<std::uint8_t> m_chunk;
    std::string m_problem; // why the last picture was left out
    // The last frame asked for and the frame whose picture it repeats.
    std::int64_t m_repeatAsked = -1;
    std::int64_t m_repeatShown = -1;

    std::int64_t m_count = 0;       // coded frames in the stream
    std::int64_t m_next = 0;        // next chunk to feed
    bool m_drained = false;         // the end of stream was sent and everything collected
    std::int64_t m_lastNumber = -1; // display number of the newest decoded picture
    bool m_reordering = false;      // the stream's pictures come out of file order
    // Learned while decoding: display number of each chunk's picture (-1
    // unknown) and whether it was a key frame (decodable on its own).
    std::vector<std::int64_t> m_numberOfChunk;
    std::vector<bool> m_keyChunk;

    // The DIB: header, then rows bottom-up.
    int m_width = 0;
    int m_height = 0;
    std::size_t m_stride = 0;
    std::vector<std::uint8_t> m_dib;
    // The newest decoded picture and its display number.
    std::unique_ptr<AVFrame, FrameFree> m_current;
    std::int64_t m_dibNumber = -1;
    bool m_haveAhead = false; // m_current is a picture beyond the one last asked for

    bool m_yuv = false; // the decoder gives Y, Cb, Cr pictures
    std::unique_ptr<AVFrame, FrameFree> m_scratch;
    std::unique_ptr<SwsContext, SwsFree> m_layoutScaler;
    SourcePicture m_picture;
    std::unique_ptr<Deinterlacer> m_deinterlacer; // when fields are woven
    bool m_wovenFinished = false;

    // The pictures handed out last. The encoder reads in coding order (an
    // I or P picture, then the B pictures before it), so it steps back a
    // few pictures all the time; going back through the decoder would mean
    // decoding again from the key frame each time.
    struct Cached {
        std::int64_t number = -1;
        std::unique_ptr<AVFrame, FrameFree> frame;
    };
    std::vector<Cached> m_cache;
    std::size_t m_cacheNext = 0;
    const AVFrame* remember(std::int64_t number);
};

bool LibavVideoDecoder::init(const std::vector<std::uint8_t>& format, std::uint32_t fccHandler,
                             std::string* why)
{
    auto fail = [&](const char* text) {
        if (why)
            *why = text;
        return false;
    };
    if (format.size() < 40)
        return fail("the video format is too short");
    const std::int32_t w = std::int32_t(le32(format.data() + 4));
    const std::int32_t h = std::int32_t(le32(format.data() + 8));
    const std::uint32_t compression = le32(format.data() + 16);
    if (w <= 0 || w > kMaxDimension || h == 0 || h < -kMaxDimension || h > kMaxDimension)
        return fail("the video format has an unusable frame size");
    const AVCodecID id = codecIdFor(compression, fccHandler);
    const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!codec)
        return fail("no decoder for this compression");

    m_context.reset(avcodec_alloc_context3(codec));
    m_decoded.reset(av_frame_alloc());
    m_current.reset(av_frame_alloc());
    m_packet.reset(av_packet_alloc());
    if (!m_context || !m_decoded || !m_current || !m_packet)
        return fail("out of memory");
    AVCodecContext& c = *m_context;
    c.codec_type = AVMEDIA_TYPE_VIDEO;
    c.codec_id = id;
    c.codec_tag = compression;
    c.width = w;
    c.height = h < 0 ? -h : h;
    c.bits_per_coded_sample = le16(format.data() + 14);
    // The size the AVI declares bounds what the codec's own header may make
    // the decoder allocate (with room for its aligned buffers); a header
    // asking for more is refused below.
    c.max_pixels = std::min<std::int64_t>(std::int64_t(kMaxDimension) * kMaxDimension,
                                          (std::int64_t(c.width) + 128) * (c.height + 64) * 4);
    c.thread_count = 1;
    // As AVI muxers store it: everything after the 40-byte header (codec
    // set-up data, or the palette of palettised codecs).
    if (format.size() > 40) {
        const std::size_t size = format.size() - 40;
        c.extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c.extradata)
            return fail("out of memory");
        std::memcpy(c.extradata, format.data() + 40, size);
        c.extradata_size = int(size);
    }
    if (avcodec_open2(&c, codec, nullptr) < 0)
        return fail("the decoder does not accept this stream");

    m_width = c.width;
    m_height = c.height;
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

    // Up to 16 pictures, within 64 MiB.
    const std::size_t budget = std::size_t(64) << 20;
    m_cache.resize(std::clamp<std::size_t>(budget / m_dib.size(), 2, 16));
    for (Cached& c : m_cache) {
        c.frame.reset(av_frame_alloc());
        if (!c.frame)
            return fail("out of memory");
    }

    m_count = m_frames.codedFrameCount();
    m_numberOfChunk.assign(std::size_t(std::max<std::int64_t>(m_count, 0)), -1);
    m_keyChunk.assign(std::size_t(std::max<std::int64_t>(m_count, 0)), false);
    return true;
}

bool LibavVideoDecoder::convert(const AVFrame& f)
{
    if (f.width <= 0 || f.height <= 0 || f.format < 0)
        return false;
    return toBottomUpBgr(m_scaler, f, m_width, m_height, m_dib.data() + 40, m_stride);
}

bool LibavVideoDecoder::receive()
{
    for (;;) {
        if (m_deinterlacer && m_deinterlacer->pull(*m_decoded))
            return true;
        const int code = avcodec_receive_frame(m_context.get(), m_decoded.get());
        if (code == AVERROR_EOF && m_deinterlacer && !m_wovenFinished) {
            // The filter holds the last picture until it knows it is.
            m_deinterlacer->finish();
            m_wovenFinished = true;
            continue;
        }
        if (code < 0)
            return false;
        // The chunk number rides on the woven frame as its time stamp.
        if (!m_deinterlacer || !m_deinterlacer->push(*m_decoded))
            return true;
    }
}

bool LibavVideoDecoder::setDeinterlace(bool on)
{
    if (on == bool(m_deinterlacer))
        return true;
    if (on)
        m_deinterlacer = std::make_unique<Deinterlacer>();
    else
        m_deinterlacer.reset();
    // Pictures decoded the other way are forgotten.
    for (Cached& c : m_cache)
        c.number = -1;
    restart(0);
    return true;
}

void LibavVideoDecoder::collect()
{
    while (receive()) {
        AVFrame& f = *m_decoded;
        const std::int64_t chunk = f.pts;
        const bool known = chunk >= 0 && chunk < m_count;
        if (m_context->has_b_frames > 0)
            m_reordering = true;
        std::int64_t number;
        if (known && m_numberOfChunk[std::size_t(chunk)] >= 0)
            number = m_numberOfChunk[std::size_t(chunk)];
        else if (known && !m_reordering)
            number = chunk; // pictures come out in file order
        else
            number = m_lastNumber + 1;
        if (known) {
            m_numberOfChunk[std::size_t(chunk)] = number;
            if (f.key_frame)
                m_keyChunk[std::size_t(chunk)] = true;
        }
        m_lastNumber = number;
        // A picture the decoder had to conceal errors in is as unreadable
        // as one it could not decode: grey or smeared, never the source's.
        const bool damaged = (f.flags & AV_FRAME_FLAG_CORRUPT) != 0 || f.decode_error_flags != 0;
        // Smaller pictures are scaled up as they always were; larger ones
        // than the AVI declares are refused.
        const bool otherSize = f.width > m_width || f.height > m_height;
        if (damaged)
            m_problem = "frame " + std::to_string(number) +
                        " is damaged (the decoder concealed errors in it)";
        if (otherSize)
            noteSizeProblem(f.width, f.height);
        // The decoder's format is known once it has given a picture (the
        // source check decodes frame 0 before any is asked for as planes).
        if (f.format >= 0)
            m_yuv = isYuvFormat(AVPixelFormat(f.format));
        if (!damaged && !otherSize && f.width > 0 && f.height > 0 && f.format >= 0) {
            av_frame_unref(m_current.get());
            av_frame_move_ref(m_current.get(), &f);
            m_dibNumber = number;
            m_haveAhead = true;
        }
        av_frame_unref(&f);
        // One picture at a time: the caller looks at each before the next.
        if (m_haveAhead)
            return;
    }
}

bool LibavVideoDecoder::step()
{
    if (m_drained)
        return false;
    if (m_next >= m_count) {
        avcodec_send_packet(m_context.get(), nullptr);
        collect();
        if (!m_haveAhead)
            m_drained = true;
        return m_haveAhead;
    }
    const std::int64_t chunk = m_next++;
    if (m_frames.repeatsPrevious(chunk)) {
        // A dropped frame shows the previous picture again.
        if (!m_reordering && chunk > 0)
            m_numberOfChunk[std::size_t(chunk)] = chunk;
        return true;
    }
    if (!m_frames.readCodedFrame(chunk, m_chunk) || m_chunk.empty() ||
        m_chunk.size() > kMaxCodedFrameBytes)
        return true; // missing: its picture cannot be decoded
    const std::size_t size = m_chunk.size();
    m_chunk.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    AVPacket& p = *m_packet;
    av_packet_unref(&p);
    p.data = m_chunk.data();
    p.size = int(size);
    p.pts = chunk;
    p.dts = chunk;
    // A packet the decoder rejects is a picture that cannot be decoded;
    // the stream goes on with the next one.
    int sent = avcodec_send_packet(m_context.get(), &p);
    while (sent == AVERROR(EAGAIN)) {
        // Not expected with one packet in flight, but never lose a packet.
        collect();
        if (m_haveAhead) {
            --m_next;
            return true;
        }
        sent = avcodec_send_packet(m_context.get(), &p);
    }
    av_packet_unref(&p);
    if (sent < 0 && (m_context->width > m_width || m_context->height > m_height))
        noteSizeProblem(m_context->width, m_context->height);
    else if (sent < 0 && m_problem.empty())
        m_problem = "frame " + std::to_string(chunk) +
                    " cannot be decoded: it is damaged, or its codec header asks for a larger "
                    "picture than the " +
                    std::to_string(m_width) + "x" + std::to_string(m_height) + " the AVI declares";
    collect();
    return true;
}

void LibavVideoDecoder::noteSizeProblem(int width, int height)
{
    m_problem = "the codec's header says " + std::to_string(width) + "x" + std::to_string(height) +
                ", the AVI header " + std::to_string(m_width) + "x" + std::to_string(m_height);
}

bool LibavVideoDecoder::restart(std::int64_t index)
{
    // The newest key chunk whose picture is shown at or before index; the
    // stream's first chunk when none is known.
    std::int64_t start = 0;
    for (std::int64_t k = std::min(m_next, m_count) - 1; k > 0; --k) {
        const std::int64_t n = m_numberOfChunk[std::size_t(k)];
        if (m_keyChunk[std::size_t(k)] && n >= 0 && n <= index) {
            start = k;
            break;
        }
    }
    avcodec_flush_buffers(m_context.get());
    if (m_deinterlacer)
        m_deinterlacer->reset();
    m_wovenFinished = false;
    m_next = start;
    m_drained = false;
    m_haveAhead = false;
    m_dibNumber = -1;
    const std::int64_t n = start < m_count ? m_numberOfChunk[std::size_t(start)] : -1;
    m_lastNumber = (n >= 0 ? n : start) - 1;
    return true;
}

const AVFrame* LibavVideoDecoder::remember(std::int64_t number)
{
    Cached& slot = m_cache[m_cacheNext];
    m_cacheNext = (m_cacheNext + 1) % m_cache.size();
    av_frame_unref(slot.frame.get());
    if (av_frame_ref(slot.frame.get(), m_current.get()) < 0) {
        slot.number = -1;
        return nullptr;
    }
    slot.number = number;
    return slot.frame.get();
}

const std::uint8_t* LibavVideoDecoder::frame(std::int64_t index)
{
    const AVFrame* f = find(index);
    if (!f || !convert(*f))
        return nullptr;
    return m_dib.data();
}

const SourcePicture* LibavVideoDecoder::picture(std::int64_t index)
{
    const AVFrame* f = find(index);
    // A smaller picture than the AVI declares is scaled up on the RGB
    // path only; here it is one the fitting cannot place.
    if (!f || f->width != m_width || f->height != m_height ||
        !describePicture(*f, m_layoutScaler, m_scratch, &m_picture))
        return nullptr;
    return &m_picture;
}

const AVFrame* LibavVideoDecoder::find(std::int64_t index)
{
    m_problem.clear();
    if (index < 0 || index >= m_count)
        return nullptr;
    // A dropped frame of a stream in file order is the picture before it.
    if (!m_reordering) {
        // Walked back at most to the frame asked for before: an index that
        // repeats one chunk a million times costs a step per frame.
        const std::int64_t asked = index;
        while (index > 0 && m_frames.repeatsPrevious(index)) {
            if (index == m_repeatAsked) {
                index = m_repeatShown;
                break;
            }
            --index;
        }
        m_repeatAsked = asked;
        m_repeatShown = index;
    }
    for (const Cached& c : m_cache) {
        if (c.number == index)
            return c.frame.get();
    }
    if (m_dibNumber == index)
        return remember(index);
    if (m_dibNumber > index || (m_dibNumber < 0 && m_lastNumber >= index))
        restart(index);
    // Decode on until the picture arrives or one beyond it shows it is
    // missing; every chunk is fed at most once, so this ends.
    for (;;) {
        if (m_haveAhead && m_dibNumber >= index)
            break;
        // A picture passed on the way is one the encoder asks for next (the
        // B pictures after the P picture they precede): kept, it is not
        // decoded again from the key frame.
        if (m_haveAhead && m_dibNumber >= 0)
            remember(m_dibNumber);
        m_haveAhead = false;
        if (!step())
            break;
    }
    if (m_dibNumber == index) {
        m_haveAhead = false;
        return remember(index);
    }
    return nullptr;
}

} // namespace

bool libav::haveVideoDecoder(const std::vector<std::uint8_t>& format, std::uint32_t fccHandler)
{
    if (format.size() < 40)
        return false;
    const AVCodecID id = codecIdFor(le32(format.data() + 16), fccHandler);
    return id != AV_CODEC_ID_NONE && avcodec_find_decoder(id) != nullptr;
}

std::unique_ptr<VideoDecoder> libav::openVideoDecoder(const std::vector<std::uint8_t>& format,
                                                      std::uint32_t fccHandler,
                                                      CodedFrameSource& frames, std::string* why)
{
    quietLibrary();
    auto decoder = std::make_unique<LibavVideoDecoder>(frames);
    if (!decoder->init(format, fccHandler, why))
        return nullptr;
    return decoder;
}

} // namespace kestrel
