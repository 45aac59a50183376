// SPDX-License-Identifier: GPL-2.0-or-later
// Audio decoding through libavcodec and resampling through libswresample.
// Codecs whose frames need not follow the stream's block size (MP3, AC-3,
// ...) are read as the chunks' bytes and split into frames by the codec
// library's parser; block codecs (PCM, ADPCM) are read and handed on in
// whole blocks.
#include "avi/audio_decoder.h"
#include "avi/libav_support.h"

#include "avi/avi_riff.h"
#include "avi/libav_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>

namespace kestrel {
namespace {

using namespace libav;

constexpr std::uint32_t kOutputRate = 44100;
constexpr std::uint16_t kTagPcm = 0x0001;
// Tag 3 is IEEE float and 0xFFFE is the marker of WAVEFORMATEXTENSIBLE, which says that the real
// tag sits further on in the record.
constexpr std::uint16_t kTagFloat = 0x0003;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// Bytes handed to the decoder per read of the source.
constexpr std::uint32_t kReadBytes = 16384;
// More channels than any real layout: a format claiming more is damage.
constexpr int kMaxChannels = 64;

// A parsed WAVEFORMAT record. The defaults double as the failure value: with channels and rate at
// 0, both planAudio and openDecodedAudio refuse it, so parseFormat needs no separate error result.
struct SourceFormat {
    std::uint16_t tag = 0; // the codec's tag (the sub-format's for EXTENSIBLE)
    int channels = 0;
    std::uint32_t rate = 0;
    std::uint32_t avgBytesPerSec = 0;
    // May be 0 in the record; init then takes the stream header's sample size, or 1 when that is 0
    // too.
    std::uint16_t blockAlign = 0;
    int bits = 0;
    std::uint32_t channelMask = 0;
    std::vector<std::uint8_t> extradata;
    AVCodecID codec = AV_CODEC_ID_NONE;
};

// Chooses the decoder from tag and depth together, since a PCM tag alone does not tell the sample
// width. 8-bit PCM in WAV is unsigned, the wider depths are signed little-endian. A depth outside
// the list, such as 20, gives AV_CODEC_ID_NONE and is refused later.
AVCodecID pcmCodec(std::uint16_t tag, int bits)
{
    if (tag == kTagPcm) {
        switch (bits) {
        case 8:
            return AV_CODEC_ID_PCM_U8;
        case 16:
            return AV_CODEC_ID_PCM_S16LE;
        case 24:
            return AV_CODEC_ID_PCM_S24LE;
        case 32:
            return AV_CODEC_ID_PCM_S32LE;
        default:
            return AV_CODEC_ID_NONE;
        }
    }
    if (tag == kTagFloat)
        return bits == 32   ? AV_CODEC_ID_PCM_F32LE
               : bits == 64 ? AV_CODEC_ID_PCM_F64LE
                            : AV_CODEC_ID_NONE;
    return AV_CODEC_ID_NONE;
}

// Must name the same codecs as pcmCodec returns. The answer decides four things: the length comes
// from the source instead of a counting pass, no parser is opened, unreadable data becomes
// silence, and the plan says "converted".
bool isPcm(AVCodecID id)
{
    return id == AV_CODEC_ID_PCM_U8 || id == AV_CODEC_ID_PCM_S16LE || id == AV_CODEC_ID_PCM_S24LE ||
           id == AV_CODEC_ID_PCM_S32LE || id == AV_CODEC_ID_PCM_F32LE ||
           id == AV_CODEC_ID_PCM_F64LE;
}

SourceFormat parseFormat(const std::vector<std::uint8_t>& f)
{
    SourceFormat s;
    if (f.size() < 16)
        return s;
    s.tag = le16(f.data());
    s.channels = le16(f.data() + 2);
    s.rate = le32(f.data() + 4);
    s.avgBytesPerSec = le32(f.data() + 8);
    s.blockAlign = le16(f.data() + 12);
    s.bits = le16(f.data() + 14);
    const std::size_t extra =
        f.size() >= 18 ? std::min<std::size_t>(le16(f.data() + 16), f.size() - 18) : 0;
    if (s.tag == kTagExtensible) {
        // WAVEFORMATEXTENSIBLE: valid bits, channel mask, sub-format GUID
        // whose first two bytes are the real tag.
        if (extra < 22)
            return SourceFormat{};
        s.channelMask = le32(f.data() + 20);
        s.tag = le16(f.data() + 24);
        s.extradata.assign(f.begin() + 40, f.begin() + 18 + std::ptrdiff_t(extra));
    } else {
        s.extradata.assign(f.begin() + 18, f.begin() + 18 + std::ptrdiff_t(extra));
    }
    s.codec = pcmCodec(s.tag, s.bits);
    if (s.codec == AV_CODEC_ID_NONE && s.tag != kTagPcm && s.tag != kTagFloat) {
        const AVCodecTag* const tags[] = {avformat_get_riff_audio_tags(), nullptr};
        s.codec = av_codec_get_id(tags, s.tag);
    }
    return s;
}

// The format string must consume exactly one unsigned value. Text beyond 95 characters is cut by
// snprintf.
std::string formatText(const char* format, std::uint32_t value)
{
    char text[96];
    std::snprintf(text, sizeof text, format, unsigned(value));
    return text;
}


struct ParserFree {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};

class DecodedAudio : public AviStream {
public:
    DecodedAudio(AviStream& source, SourceFormat format)
        : m_source(source), m_format(std::move(format))
    {
    }
    // The layout is a plain struct that may own memory, so it needs releasing by hand; the
    // unique_ptr members look after themselves.
    ~DecodedAudio() override { av_channel_layout_uninit(&m_inLayout); }
    bool init(std::string* why);

    const AviStreamInfo& info() const override { return m_info; }
    const std::vector<std::uint8_t>& format() const override { return m_wave; }
    int read(std::int64_t firstSample, std::int32_t count, void* buffer, std::int32_t bufferSize,
             std::int32_t* bytesRead, std::int32_t* samplesRead) override;
    std::unique_ptr<AviFrameReader> openFrameReader() override { return nullptr; }

private:
    // Opens a fresh decoder and parser and puts all positions, counts and the queue back to the
    // beginning. It serves both as first set-up and as rewind.
    bool start();
    // Decodes until the queue holds at least wanted samples or the source is
    // exhausted.
    void fill(std::size_t wanted);
    // Reads and decodes the next piece of the source; false at its end.
    bool decodeMore();
    void sendPacket(const std::uint8_t* data, int size);
    void receiveFrames();
    void takeFrame(const AVFrame& frame);
    bool setupResampler(const AVFrame& frame);
    void flushResampler();

    AviStream& m_source;
    SourceFormat m_format;
    AviStreamInfo m_info;
    std::vector<std::uint8_t> m_wave;
    int m_outChannels = 2;
    std::uint32_t m_sourceBlock = 1; // bytes per sample (block) of the source stream
    bool m_chunked = false;          // one chunk, one packet (raw AAC)

    std::unique_ptr<AVCodecContext, CodecContextFree> m_context;
    // Null for PCM and for codecs without a parser. Whether it is set selects the path in
    // decodeMore and the unit of m_sourcePosition.
    std::unique_ptr<AVCodecParserContext, ParserFree> m_parser;
    std::unique_ptr<AVFrame, FrameFree> m_frame;
    std::unique_ptr<AVPacket, PacketFree> m_packet;
    std::unique_ptr<SwrContext, SwrFree> m_resampler;
    AVChannelLayout m_inLayout{};
    // Format, rate and m_inLayout describe the input m_resampler was built for; setupResampler
    // compares each frame with them.
    int m_inFormat = -1;
    int m_inRate = 0;

    std::vector<std::uint8_t> m_read;
    // Counts bytes instead of blocks when m_parser is set.
    std::int64_t m_sourcePosition = 0; // next source block to read
    bool m_sourceDone = false;
    bool m_counting = false;            // the length pass: count, do not resample
    std::uint64_t m_decodedSamples = 0; // the length pass's count

    // While the decoder still delivers, the value at m_queueStart belongs to sample m_position.
    // One sample is m_outChannels values, so indexes here are sample counts times the channel
    // count.
    std::vector<std::int16_t> m_queue; // interleaved 44.1 kHz samples not yet delivered
    std::size_t m_queueStart = 0;      // in values
    std::int64_t m_position = 0;       // next 44.1 kHz sample Read delivers
};

bool DecodedAudio::init(std::string* why)
{
    auto fail = [&](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    m_outChannels = std::min(m_format.channels, 2);
    const AviStreamInfo& in = m_source.info();
    m_sourceBlock = m_format.blockAlign
                        ? m_format.blockAlign
                        : (in.sampleSize ? std::min<std::uint32_t>(in.sampleSize, 65535) : 1);
    m_frame.reset(av_frame_alloc());
    m_packet.reset(av_packet_alloc());
    if (!m_frame || !m_packet)
        return fail("out of memory");
    if (!start())
        return fail("the decoder does not accept this stream");

    // The length in 44.1 kHz samples, from the source's own length in
    // samples: PCM states it, anything else is decoded once and counted.
    std::uint64_t sourceSamples = 0;
    if (isPcm(m_format.codec)) {
        sourceSamples = in.length;
    } else {
        m_counting = true;
        while (decodeMore()) {
        }
        m_counting = false;
        sourceSamples = m_decodedSamples;
        if (!start())
            return fail("the decoder does not accept this stream");
    }
    const std::uint64_t length =
        (sourceSamples * kOutputRate + m_format.rate / 2) / std::uint64_t(m_format.rate);

    m_info = in;
    m_info.scale = 1;
    m_info.rate = kOutputRate;
    m_info.sampleSize = std::uint32_t(2 * m_outChannels);
    m_info.length = std::uint32_t(std::min<std::uint64_t>(length, 0x7fffffff));
    WaveFormatEx wave{};
    wave.wFormatTag = kTagPcm;
    wave.nChannels = std::uint16_t(m_outChannels);
    wave.nSamplesPerSec = kOutputRate;
    wave.nBlockAlign = std::uint16_t(2 * m_outChannels);
    wave.nAvgBytesPerSec = kOutputRate * wave.nBlockAlign;
    wave.wBitsPerSample = 16;
    wave.cbSize = 0;
    m_wave.resize(sizeof wave);
    std::memcpy(m_wave.data(), &wave, sizeof wave);
    return true;
}

bool DecodedAudio::start()
{
    const AVCodec* codec = avcodec_find_decoder(m_format.codec);
    if (!codec)
        return false;
    m_context.reset(avcodec_alloc_context3(codec));
    if (!m_context)
        return false;
    AVCodecContext& c = *m_context;
    c.codec_type = AVMEDIA_TYPE_AUDIO;
    c.codec_id = m_format.codec;
    c.codec_tag = m_format.tag;
    c.sample_rate = int(m_format.rate);
    c.block_align = m_format.blockAlign;
    c.bit_rate = std::int64_t(m_format.avgBytesPerSec) * 8;
    c.bits_per_coded_sample = m_format.bits;
    c.thread_count = 1;
    if (m_format.channelMask != 0 && av_popcount64(m_format.channelMask) == m_format.channels)
        av_channel_layout_from_mask(&c.ch_layout, m_format.channelMask);
    else
        av_channel_layout_default(&c.ch_layout, m_format.channels);
    if (!m_format.extradata.empty()) {
        const std::size_t size = m_format.extradata.size();
        c.extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c.extradata)
            return false;
        std::memcpy(c.extradata, m_format.extradata.data(), size);
        c.extradata_size = int(size);
    }
    if (avcodec_open2(&c, codec, nullptr) < 0)
        return false;
    // AAC stored raw (an AudioSpecificConfig in the format, one frame per
    // chunk) has no sync words for a parser to find: each chunk is handed
    // on as one packet. Only ADTS AAC is parsed.
    m_chunked = m_format.codec == AV_CODEC_ID_AAC && !m_format.extradata.empty() &&
                m_source.chunkCount() > 0;
    m_parser.reset(isPcm(m_format.codec) || m_chunked ? nullptr
                                                      : av_parser_init(int(m_format.codec)));
    m_resampler.reset();
    av_channel_layout_uninit(&m_inLayout);
    m_inFormat = -1;
    m_inRate = 0;
    m_sourcePosition = 0;
    m_sourceDone = false;
    m_decodedSamples = 0;
    m_queue.clear();
    m_queueStart = 0;
    m_position = 0;
    return true;
}

void DecodedAudio::takeFrame(const AVFrame& frame)
{
    if (frame.nb_samples <= 0)
        return;
    // Counting needs just the frame's length, so the costly resampling is left out of the first
    // pass.
    if (m_counting) {
        m_decodedSamples += std::uint64_t(frame.nb_samples);
        return;
    }
    // A frame whose format cannot be set up is dropped; later frames try again.
    if (!setupResampler(frame))
        return;
    // An upper bound that includes what the resampler still holds. The queue grows by that much,
    // the conversion writes straight into it, and the second resize cuts it to what was made; an
    // error (negative) leaves the queue as it was.
    const int room = swr_get_out_samples(m_resampler.get(), frame.nb_samples);
    if (room <= 0)
        return;
    const std::size_t at = m_queue.size();
    m_queue.resize(at + std::size_t(room) * std::size_t(m_outChannels));
    // S16 output is interleaved, so one plane is enough. The input may be planar with more
    // channels than frame.data has room for, which is why extended_data is passed below.
    std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(m_queue.data() + at)};
    const int made =
        swr_convert(m_resampler.get(), out, room,
                    const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    m_queue.resize(at + std::size_t(std::max(made, 0)) * std::size_t(m_outChannels));
}

bool DecodedAudio::setupResampler(const AVFrame& frame)
{
    // The usual case: same input as before. The resampler must be kept, because its filter carries
    // history from one frame to the next and rebuilding it would break the sound at each frame
    // boundary.
    if (m_resampler && frame.format == m_inFormat && frame.sample_rate == m_inRate &&
        av_channel_layout_compare(&frame.ch_layout, &m_inLayout) == 0)
        return true;
    // The stream changed its layout or rate (or this is the first frame):
    // what the old set-up still holds goes out first.
    flushResampler();
    m_resampler.reset();
    av_channel_layout_uninit(&m_inLayout);
    if (frame.ch_layout.nb_channels <= 0 || frame.ch_layout.nb_channels > kMaxChannels ||
        frame.sample_rate <= 0)
        return false;
    // A decoder may report a channel count without speaker positions; mixing down needs positions,
    // so the default layout for that count is assumed.
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&m_inLayout, frame.ch_layout.nb_channels);
    else if (av_channel_layout_copy(&m_inLayout, &frame.ch_layout) < 0)
        return false;
    AVChannelLayout outLayout{};
    av_channel_layout_default(&outLayout, m_outChannels);
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, int(kOutputRate), &m_inLayout,
                            AVSampleFormat(frame.format), frame.sample_rate, 0, nullptr) < 0) {
        swr_free(&swr);
        return false;
    }
    m_resampler.reset(swr);
    // A long windowed-sinc filter: flat to 20 kHz, images well below hearing.
    av_opt_set_int(swr, "filter_size", 64, 0);
    // 2^10 = 1024 filter phases. All these options must be set before swr_init, which builds the
    // filter from them.
    av_opt_set_int(swr, "phase_shift", 10, 0);
    av_opt_set_double(swr, "cutoff", 0.95, 0);
    av_opt_set_int(swr, "filter_type", SWR_FILTER_TYPE_KAISER, 0);
    av_opt_set_double(swr, "kaiser_beta", 12, 0);
    if (swr_init(swr) < 0) {
        m_resampler.reset();
        return false;
    }
    // Recorded after success only. After a failure m_resampler is null, so the comparison at the
    // top cannot wrongly match.
    m_inFormat = frame.format;
    m_inRate = frame.sample_rate;
    return true;
}

void DecodedAudio::flushResampler()
{
    if (!m_resampler || m_counting)
        return;
    const int room = swr_get_out_samples(m_resampler.get(), 0);
    if (room <= 0)
        return;
    const std::size_t at = m_queue.size();
    m_queue.resize(at + std::size_t(room) * std::size_t(m_outChannels));
    std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(m_queue.data() + at)};
    // Null input tells the resampler to give out its delayed samples.
    const int made = swr_convert(m_resampler.get(), out, room, nullptr, 0);
    m_queue.resize(at + std::size_t(std::max(made, 0)) * std::size_t(m_outChannels));
}

// Empties the decoder until it wants more input or has ended; any nonzero result stops the loop.
void DecodedAudio::receiveFrames()
{
    while (avcodec_receive_frame(m_context.get(), m_frame.get()) == 0) {
        takeFrame(*m_frame);
        av_frame_unref(m_frame.get());
    }
}

// Null data starts draining: the decoder then gives out its delayed frames and takes no more input
// until start replaces it. The packet does not own the data, so the caller's buffer must stay
// valid during the call and have the library's padding behind it.
void DecodedAudio::sendPacket(const std::uint8_t* data, int size)
{
    AVPacket& p = *m_packet;
    av_packet_unref(&p);
    p.data = const_cast<std::uint8_t*>(data);
    p.size = size;
    // A packet the decoder rejects is skipped; decoding resumes with the next.
    while (avcodec_send_packet(m_context.get(), data ? &p : nullptr) == AVERROR(EAGAIN))
        receiveFrames();
    receiveFrames();
}

bool DecodedAudio::decodeMore()
{
    if (m_sourceDone)
        return false;
    // Parsed codecs read the stream's bytes, block codecs its blocks.
    const std::int64_t length = m_chunked  ? m_source.chunkCount()
                                : m_parser ? std::int64_t(m_source.byteLength())
                                           : std::int64_t(m_source.info().length);
    if (m_sourcePosition >= length) {
        // The end: what the parser and the decoder still hold.
        if (m_parser) {
            for (int i = 0; i < 16; ++i) {
                std::uint8_t* out = nullptr;
                int outSize = 0;
                av_parser_parse2(m_parser.get(), m_context.get(), &out, &outSize, nullptr, 0,
                                 AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                if (outSize <= 0)
                    break;
                sendPacket(out, outSize);
            }
        }
        sendPacket(nullptr, 0);
        flushResampler();
        m_sourceDone = true;
        return false;
    }
    if (m_chunked) {
        // The largest AAC frame of the most channels a format may state.
        constexpr std::int32_t kMaxChunk = 6144 / 8 * kMaxChannels + 4096;
        m_read.assign(std::size_t(kMaxChunk) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::uint64_t first = 0;
        std::uint32_t size = 0;
        std::int32_t bytesRead = 0;
        const bool there = m_source.chunkSpan(m_sourcePosition, &first, &size);
        ++m_sourcePosition;
        // A chunk that cannot be read, or is too large for a frame, is
        // left out; the decoder goes on with the next.
        if (there && size > 0 && size <= std::uint32_t(kMaxChunk) &&
            m_source.readBytes(first, m_read.data(), std::int32_t(size), &bytesRead) == 0 &&
            bytesRead == std::int32_t(size))
            sendPacket(m_read.data(), bytesRead);
        return true;
    }
    const std::int32_t units =
        m_parser ? std::int32_t(kReadBytes)
                 : std::int32_t(std::max<std::uint32_t>(1, kReadBytes / m_sourceBlock));
    const std::int32_t want =
        std::int32_t(std::min<std::int64_t>(units, length - m_sourcePosition));
    const std::size_t bytes = std::size_t(want) * (m_parser ? 1 : m_sourceBlock);
    m_read.assign(bytes + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::int32_t bytesRead = 0;
    std::size_t got = 0;
    if (m_parser) {
        if (m_source.readBytes(std::uint64_t(m_sourcePosition), m_read.data(), std::int32_t(bytes),
                               &bytesRead) == 0)
            got = std::min<std::size_t>(std::size_t(std::max(bytesRead, 0)), bytes);
    } else {
        std::int32_t samplesRead = 0;
        if (m_source.read(m_sourcePosition, want, m_read.data(), std::int32_t(bytes), &bytesRead,
                          &samplesRead) != 0)
            samplesRead = 0;
        samplesRead = std::clamp(samplesRead, 0, want);
        got = std::min<std::size_t>(std::size_t(samplesRead) * m_sourceBlock,
                                    std::size_t(std::max(bytesRead, 0)));
    }
    if (got < bytes && isPcm(m_format.codec)) {
        // Unreadable PCM becomes silence of the same length, so that what
        // follows stays in time with the video.
        std::memset(m_read.data() + got, m_format.codec == AV_CODEC_ID_PCM_U8 ? 0x80 : 0,
                    bytes - got);
        got = bytes;
    }
    // Compressed data that cannot be read is left out; the decoder finds
    // the next frame.
    m_sourcePosition += want;
    if (got == 0)
        return true;
    if (!m_parser) {
        sendPacket(m_read.data(), int(got));
        return true;
    }
    const std::uint8_t* in = m_read.data();
    int left = int(got);
    while (left > 0) {
        std::uint8_t* out = nullptr;
        int outSize = 0;
        const int used = av_parser_parse2(m_parser.get(), m_context.get(), &out, &outSize, in, left,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0)
            break;
        in += used;
        left -= used;
        if (outSize > 0)
            sendPacket(out, outSize);
        if (used == 0 && outSize == 0)
            break;
    }
    return true;
}

// decodeMore may add nothing, or more than needed, so the queue is measured anew each round. At
// the end of the source it can still hold less than wanted.
void DecodedAudio::fill(std::size_t wanted)
{
    while ((m_queue.size() - m_queueStart) / std::size_t(m_outChannels) < wanted && decodeMore()) {
    }
}

int DecodedAudio::read(std::int64_t firstSample, std::int32_t count, void* buffer,
                       std::int32_t bufferSize, std::int32_t* bytesRead, std::int32_t* samplesRead)
{
    if (bytesRead)
        *bytesRead = 0;
    if (samplesRead)
        *samplesRead = 0;
    if (firstSample < 0 || count < 0 || bufferSize < 0)
        return -1;
    const std::int64_t length = m_info.length;
    if (firstSample >= length || count == 0)
        return 0;
    const std::size_t block = std::size_t(2 * m_outChannels);
    std::int64_t n = std::min<std::int64_t>(count, length - firstSample);
    if (buffer) {
        n = std::min<std::int64_t>(n, std::int64_t(std::size_t(bufferSize) / block));
        if (n == 0)
            return -2;
    } else {
        if (bytesRead)
            *bytesRead = std::int32_t(n * std::int64_t(block));
        if (samplesRead)
            *samplesRead = std::int32_t(n);
        return 0;
    }
    if (firstSample < m_position && !start())
        return -1;
    // Forward to the first sample asked for, dropping what lies before it.
    while (m_position < firstSample) {
        const std::size_t skip =
            std::size_t(std::min<std::int64_t>(firstSample - m_position, 65536));
        fill(skip);
        const std::size_t have = (m_queue.size() - m_queueStart) / std::size_t(m_outChannels);
        const std::size_t dropped = std::min(skip, have);
        m_queueStart += dropped * std::size_t(m_outChannels);
        m_position += std::int64_t(dropped);
        if (dropped == 0)
            break; // the decoder ran dry: the rest is the silent tail below
    }
    fill(std::size_t(n));
    const std::size_t have = (m_queue.size() - m_queueStart) / std::size_t(m_outChannels);
    const std::size_t take = std::min<std::size_t>(std::size_t(n), have);
    auto* out = static_cast<std::int16_t*>(buffer);
    if (take > 0)
        std::memcpy(out, m_queue.data() + m_queueStart, take * block);
    // The resampler's last fraction of a sample (and anything the decoder
    // gives less than the length it counted) is silence at the very end.
    if (take < std::size_t(n))
        std::memset(out + take * std::size_t(m_outChannels), 0, (std::size_t(n) - take) * block);
    m_queueStart += take * std::size_t(m_outChannels);
    m_position = firstSample + n;
    if (m_queueStart > 65536 && m_queueStart * 2 > m_queue.size()) {
        m_queue.erase(m_queue.begin(), m_queue.begin() + std::ptrdiff_t(m_queueStart));
        m_queueStart = 0;
    }
    if (bytesRead)
        *bytesRead = std::int32_t(n * std::int64_t(block));
    if (samplesRead)
        *samplesRead = std::int32_t(n);
    return 0;
}

} // namespace

AudioDelivery libav::planAudio(const std::vector<std::uint8_t>& format, Resampling resampling)
{
    AudioDelivery d;
    const SourceFormat s = parseFormat(format);
    d.sourceRate = s.rate;
    d.sourceChannels = s.channels;
    d.sourceBits = s.bits;
    d.codec = s.codec != AV_CODEC_ID_NONE ? avcodec_get_name(s.codec)
                                          : formatText("format tag 0x%04x", s.tag);
    if (s.channels <= 0 || s.channels > kMaxChannels || s.rate == 0 || s.rate > 768000) {
        d.kind = AudioDelivery::Kind::Unusable;
        d.action = "refused: damaged format";
        return d;
    }
    d.channels = std::min(s.channels, 2);
    const bool nativeRate = s.rate == 11025 || s.rate == 22050 || s.rate == 44100;
    // Resampling from rates far outside what audio uses would turn a few
    // bytes into hours of samples (or lose nearly all of them).
    if (!nativeRate && (s.rate < kMinAudioRate || s.rate > kMaxAudioRate)) {
        d.kind = AudioDelivery::Kind::Unusable;
        d.action = formatText("refused: the rate of %u Hz is outside 4000 to 384000 Hz", s.rate);
        return d;
    }
    if (le16(format.data()) == kTagPcm && (s.bits == 8 || s.bits == 16) && nativeRate &&
        s.channels <= 2 && !(resampling == Resampling::Filter && s.rate != kOutputRate)) {
        d.kind = AudioDelivery::Kind::Direct;
        d.action = s.rate == kOutputRate ? "as is" : formatText("repeated from %u Hz", s.rate);
        return d;
    }
    if (s.codec == AV_CODEC_ID_NONE || !avcodec_find_decoder(s.codec)) {
        d.kind = AudioDelivery::Kind::NoDecoder;
        d.action = "refused: no decoder";
        return d;
    }
    d.kind = AudioDelivery::Kind::Decoded;
    d.action = isPcm(s.codec) ? "converted" : "decoded";
    if (s.rate != kOutputRate)
        d.action += formatText(", resampled from %u Hz", s.rate);
    if (s.channels > 2)
        d.action += ", mixed down to stereo";
    return d;
}

std::unique_ptr<AviStream> libav::openDecodedAudio(AviStream& source, std::string* why)
{
    quietLibrary();
    SourceFormat format = parseFormat(source.format());
    if (format.channels <= 0 || format.channels > kMaxChannels || format.rate == 0 ||
        format.rate > 768000 || format.codec == AV_CODEC_ID_NONE) {
        if (why)
            *why = "no decoder for this audio format";
        return nullptr;
    }
    auto stream = std::make_unique<DecodedAudio>(source, std::move(format));
    if (!stream->init(why))
        return nullptr;
    return stream;
}

} // namespace kestrel
