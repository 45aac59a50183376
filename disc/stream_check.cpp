// SPDX-License-Identifier: GPL-2.0-or-later
#include "disc/stream_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace kestrel {

namespace {

constexpr double kClock = 90000.0;
constexpr std::uint32_t kVideoCdSector = 2324;
constexpr std::uint32_t kVideoCdMuxRate = 3528;
constexpr double kVideoCdSectorsPerSecond = 75.0;
// Sound that starts or ends this far from the picture is heard as out of
// step (start) or as a stream that goes on without picture (end).
constexpr double kStartTolerance = 0.1;
constexpr double kEndTolerance = 1.0;

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Random access to a file through one buffer: at(pos, n) holds bytes
// pos .. pos + n - 1 (null when the file ends before).
class FileWindow {
public:
    explicit FileWindow(std::FILE* file) : m_file(file) {}

    const std::uint8_t* at(std::uint64_t pos, std::size_t n)
    {
        if (pos >= m_start && pos + n <= m_start + m_bytes.size())
            return m_bytes.data() + (pos - m_start);
        m_bytes.resize(std::max<std::size_t>(n, 1 << 20));
        if (::fseeko(m_file, off_t(pos), SEEK_SET) != 0) {
            m_bytes.clear();
            return nullptr;
        }
        m_bytes.resize(std::fread(m_bytes.data(), 1, m_bytes.size(), m_file));
        m_start = pos;
        return m_bytes.size() >= n ? m_bytes.data() : nullptr;
    }

private:
    std::FILE* m_file;
    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_start = 0;
};

// One packet's payload of one stream.
struct Segment {
    std::uint64_t esStart = 0;    // its first byte in the stream's payload
    std::uint64_t fileOffset = 0; // ... in the file
    std::uint32_t size = 0;
    bool stamped = false;
    double stamp = 0; // DTS where given, else PTS (ticks)
    double pts = 0;
};

bool readStamp(const std::uint8_t* p, unsigned prefix, double& out)
{
    if ((p[0] >> 4) != prefix || !(p[0] & 1) || !(p[2] & 1) || !(p[4] & 1))
        return false;
    const std::uint64_t v = std::uint64_t((p[0] >> 1) & 7) << 30 | std::uint64_t(p[1]) << 22 |
                            std::uint64_t(p[2] >> 1) << 15 | std::uint64_t(p[3]) << 7 | (p[4] >> 1);
    out = double(v);
    return true;
}

std::string offsetText(std::uint64_t at)
{
    return "at byte " + std::to_string(at);
}

std::string seconds(double s, int decimals = 2)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.*f s", decimals, s);
    return text;
}

// MPEG-1 audio frame headers, Layer I and II.
struct AudioHeader {
    bool legal = false;
    std::uint32_t layer = 0; // 1 or 2
    std::uint32_t kbps = 0;
    std::uint32_t sampleRate = 0;
    std::uint32_t mode = 0;
    std::uint32_t frameBytes = 0;
    std::uint32_t samples = 0;
};

AudioHeader parseAudioHeader(const std::uint8_t* h)
{
    static constexpr std::uint32_t kLayer1[15] = {0,   32,  64,  96,  128, 160, 192, 224,
                                                  256, 288, 320, 352, 384, 416, 448};
    static constexpr std::uint32_t kLayer2[15] = {0,   32,  48,  56,  64,  80,  96, 112,
                                                  128, 160, 192, 224, 256, 320, 384};
    static constexpr std::uint32_t kRates[3] = {44100, 48000, 32000};
    AudioHeader a;
    if (h[0] != 0xFF || (h[1] & 0xF8) != 0xF8) // sync and the MPEG-1 ID bit
        return a;
    const unsigned layerField = (h[1] >> 1) & 3;
    const unsigned index = h[2] >> 4;
    const unsigned rateCode = (h[2] >> 2) & 3;
    const unsigned padding = (h[2] >> 1) & 1;
    a.mode = h[3] >> 6;
    const unsigned emphasis = h[3] & 3;
    if ((layerField != 3 && layerField != 2) || index == 0 || index == 15 || rateCode == 3 ||
        emphasis == 2)
        return a;
    a.layer = 4 - layerField;
    a.kbps = a.layer == 1 ? kLayer1[index] : kLayer2[index];
    a.sampleRate = kRates[rateCode];
    if (a.layer == 2) {
        // Layer II allows the low rates for one channel only, the high ones
        // for two only.
        const bool mono = a.mode == 3;
        if ((mono && a.kbps >= 224) ||
            (!mono && (a.kbps == 32 || a.kbps == 48 || a.kbps == 56 || a.kbps == 80)))
            return a;
        a.frameBytes = 144 * a.kbps * 1000 / a.sampleRate + padding;
        a.samples = 1152;
    } else {
        a.frameBytes = (12 * a.kbps * 1000 / a.sampleRate + padding) * 4;
        a.samples = 384;
    }
    a.legal = true;
    return a;
}

// Walks the audio payload frame by frame as it comes in pieces.
class AudioFrameScanner {
public:
    void feed(const std::uint8_t* data, std::size_t size)
    {
        m_window.insert(m_window.end(), data, data + size);
        process(false);
    }
    void finish() { process(true); }

    std::vector<std::uint64_t> frameStarts; // stream byte of each legal frame
    std::uint64_t badHeaders = 0;
    AudioHeader first;
    std::uint64_t trailingBytes = 0;

private:
    void process(bool atEnd)
    {
        std::size_t p = 0;
        for (;;) {
            if (m_skip > 0) {
                const std::size_t n =
                    std::size_t(std::min<std::uint64_t>(m_skip, m_window.size() - p));
                p += n;
                m_skip -= n;
                if (m_skip > 0)
                    break;
            }
            if (m_window.size() - p < 4)
                break;
            const AudioHeader h = parseAudioHeader(&m_window[p]);
            if (h.legal && (frameStarts.empty() ||
                            (h.sampleRate == first.sampleRate && h.layer == first.layer))) {
                if (frameStarts.empty())
                    first = h;
                frameStarts.push_back(m_base + p);
                m_skip = h.frameBytes;
                m_lastFrameEnd = m_base + p + h.frameBytes;
                m_resyncing = false;
                continue;
            }
            // Not a frame where one should start: counted once, then the
            // next header is looked for byte by byte.
            if (!m_resyncing) {
                ++badHeaders;
                m_resyncing = true;
            }
            ++p;
        }
        m_window.erase(m_window.begin(), m_window.begin() + std::ptrdiff_t(p));
        m_base += p;
        if (atEnd) {
            const std::uint64_t end = m_base + m_window.size();
            // A frame cut by the end of the stream is not a frame.
            if (!frameStarts.empty() && m_lastFrameEnd > end) {
                frameStarts.pop_back();
                m_lastFrameEnd = frameStarts.empty() ? 0 : frameStarts.back();
            }
            trailingBytes = end > m_lastFrameEnd ? end - m_lastFrameEnd : 0;
            // Stray bytes at the end are trailing bytes, not a bad header.
            if (m_resyncing && badHeaders > 0 && m_window.size() < 4)
                --badHeaders;
        }
    }

    std::vector<std::uint8_t> m_window;
    std::uint64_t m_base = 0;
    std::uint64_t m_skip = 0;
    std::uint64_t m_lastFrameEnd = 0;
    bool m_resyncing = false;
};

// Feeds every segment's bytes to `take`, in stream order.
template <typename Take>
bool readPayload(FileWindow& window, const std::vector<Segment>& segments, Take take)
{
    for (const Segment& s : segments) {
        const std::uint8_t* bytes = window.at(s.fileOffset, s.size);
        if (!bytes)
            return false;
        take(bytes, s.size);
    }
    return true;
}

// The segment that holds stream byte b (segments sorted by esStart).
std::size_t segmentOf(const std::vector<Segment>& segments, std::uint64_t b)
{
    auto it = std::upper_bound(segments.begin(), segments.end(), b,
                               [](std::uint64_t v, const Segment& s) { return v < s.esStart; });
    return it == segments.begin() ? 0 : std::size_t(it - segments.begin() - 1);
}

// Arrival of each unit's last byte against its decoding time. A unit takes
// the stamp of the packet it starts in when it is the first to start there;
// otherwise it follows the unit before by a frame.
ArrivalFigures arrivalOf(const std::vector<Segment>& segments, std::vector<std::uint64_t> starts,
                         std::uint64_t streamBytes, double frameTicks, double firstScr,
                         double bytesPerSecond)
{
    ArrivalFigures figures;
    if (segments.empty() || starts.empty() || bytesPerSecond <= 0)
        return figures;
    double dts = 0;
    bool haveDts = false;
    bool firstMargin = true;
    double smallest = 0, worst = 0;
    std::vector<double> unitDts(starts.size(), -1.0);
    // The first unit also carries the headers before it.
    starts[0] = 0;
    for (std::size_t u = 0; u < starts.size(); ++u) {
        const std::uint64_t begin = starts[u];
        const std::uint64_t end = u + 1 < starts.size() ? starts[u + 1] : streamBytes;
        if (end <= begin)
            continue;
        const std::size_t s = segmentOf(segments, begin);
        const bool firstInPacket =
            segments[s].stamped && (u == 0 || starts[u - 1] < segments[s].esStart);
        if (firstInPacket) {
            dts = segments[s].stamp;
            haveDts = true;
        } else if (haveDts) {
            dts += frameTicks;
        }
        if (!haveDts)
            continue;
        unitDts[u] = dts;
        const std::size_t last = segmentOf(segments, end - 1);
        const std::uint64_t fileByte =
            segments[last].fileOffset + (end - 1 - segments[last].esStart);
        const double arrival = firstScr + (double(fileByte) + 1 - 9) * kClock / bytesPerSecond;
        const double margin = dts - arrival;
        ++figures.units;
        // Time stamps are whole ticks, cut: an arrival within a tick of
        // its time is on time.
        if (margin < -1.0) {
            if (figures.late++ == 0)
                figures.firstLateUnit = std::int64_t(u);
            worst = std::max(worst, -margin);
        }
        if (firstMargin || margin < smallest)
            smallest = margin;
        firstMargin = false;
    }
    // The decoder's buffer as the packets arrive: what has come less the
    // units whose decoding time has passed.
    std::size_t removed = 0;
    std::uint64_t removedBytes = 0;
    for (const Segment& seg : segments) {
        const double arrival =
            firstScr + (double(seg.fileOffset + seg.size) - 9) * kClock / bytesPerSecond;
        while (removed < starts.size() && unitDts[removed] >= 0 && unitDts[removed] <= arrival) {
            ++removed;
            removedBytes = removed < starts.size() ? starts[removed] : streamBytes;
        }
        const std::uint64_t arrived = seg.esStart + seg.size;
        if (arrived > removedBytes)
            figures.peakBufferBytes = std::max(figures.peakBufferBytes, arrived - removedBytes);
    }
    figures.worstLateSeconds = worst / kClock;
    figures.smallestMarginSeconds = smallest / kClock;
    return figures;
}

StreamKind kindOf(const std::uint8_t* h, std::size_t n)
{
    if (n >= 4 && h[0] == 0 && h[1] == 0 && h[2] == 1) {
        if (h[3] == 0xBA)
            return n >= 5 && (h[4] >> 6) == 1 ? StreamKind::Mpeg2Program : StreamKind::SystemStream;
        if (h[3] == 0xB3)
            return StreamKind::VideoElementary;
    }
    if (n >= 4 && parseAudioHeader(h).legal)
        return StreamKind::AudioElementary;
    return StreamKind::NotMpeg;
}

// The pass over the packs: syntax, sector sizes, and the payload segments
// of the first video and the first audio stream.
struct PackPass {
    std::vector<Segment> video, audio;
    double firstScr = 0;
};

void walkPacks(FileWindow& w, StreamCheck& c, PackPass& pass)
{
    std::uint64_t pos = 0;
    std::uint64_t videoBytes = 0, audioBytes = 0;
    int videoId = -1, audioId = -1;
    std::uint64_t lastPackStart = 0;
    auto fail = [&](const std::string& what, std::uint64_t at, bool cut) {
        c.syntaxError = what + " " + offsetText(at);
        if (cut)
            c.truncated = true;
    };
    auto startCode = [&](std::uint64_t at) -> const std::uint8_t* {
        const std::uint8_t* p = w.at(at, 4);
        return p && p[0] == 0 && p[1] == 0 && p[2] == 1 ? p : nullptr;
    };
    while (pos < c.fileBytes) {
        const std::uint8_t* code = startCode(pos);
        if (!code) {
            if (pos + 4 > c.fileBytes)
                fail("the file ends inside a start code", pos, true);
            else
                fail("no start code", pos, false);
            return;
        }
        if (code[3] == 0xB9) {
            ++c.endCodes;
            pos += 4;
            continue;
        }
        if (code[3] != 0xBA) {
            fail("no pack start", pos, false);
            return;
        }
        if (c.endCodes != 0) {
            fail("a pack after the end code", pos, false);
            return;
        }
        const std::uint8_t* h = w.at(pos, 12);
        if (!h) {
            fail("the file ends inside a pack header", pos, true);
            return;
        }
        double scr = 0;
        if (!readStamp(h + 4, 2, scr) || !(h[9] & 0x80) || !(h[11] & 1)) {
            fail("a pack header with wrong marker bits", pos, false);
            return;
        }
        if (c.packs > 0) {
            const std::uint64_t size = pos - lastPackStart;
            if (c.packs == 1)
                c.sectorSize = std::uint32_t(std::min<std::uint64_t>(size, 0xFFFFFFFF));
            else if (size != c.sectorSize)
                ++c.oddSizedSectors;
        } else {
            pass.firstScr = scr;
            c.muxRate = std::uint32_t(h[9] & 0x7F) << 15 | std::uint32_t(h[10]) << 7 | (h[11] >> 1);
        }
        lastPackStart = pos;
        ++c.packs;
        const std::uint64_t packStart = pos;
        pos += 12;
        if (const std::uint8_t* sh = startCode(pos); sh && sh[3] == 0xBB) {
            const std::uint8_t* len = w.at(pos, 6);
            if (!len) {
                fail("the file ends inside a system header", pos, true);
                return;
            }
            const std::uint64_t size = 6 + (std::uint64_t(len[4]) << 8 | len[5]);
            if (pos + size > c.fileBytes) {
                fail("the file ends inside a system header", pos, true);
                return;
            }
            pos += size;
        }
        for (const std::uint8_t* p = startCode(pos); p && p[3] >= 0xBC; p = startCode(pos)) {
            const std::uint8_t* ph = w.at(pos, 6);
            if (!ph) {
                fail("the file ends inside a packet header", pos, true);
                return;
            }
            const std::uint8_t id = ph[3];
            const std::uint64_t end = pos + 6 + (std::uint64_t(ph[4]) << 8 | ph[5]);
            if (end > c.fileBytes) {
                fail("the file ends inside a packet", pos, true);
                return;
            }
            if (id == 0xBE || id == 0xBF) {
                if (id == 0xBE)
                    ++c.paddingPackets;
                pos = end;
                continue;
            }
            const std::size_t headerBytes =
                std::size_t(std::min<std::uint64_t>(end - pos, 6 + 16 + 2 + 10));
            const std::uint8_t* b = w.at(pos, headerBytes);
            if (!b) {
                fail("the file ends inside a packet header", pos, true);
                return;
            }
            std::size_t i = 6;
            int stuffing = 0;
            while (i < headerBytes && b[i] == 0xFF) {
                ++i;
                ++stuffing;
            }
            if (stuffing > 16) {
                fail("a packet with more than 16 stuffing bytes", pos, false);
                return;
            }
            std::uint32_t bufferBytes = 0;
            if (i + 2 <= headerBytes && (b[i] & 0xC0) == 0x40) {
                bufferBytes =
                    (std::uint32_t(b[i] & 0x1F) << 8 | b[i + 1]) * ((b[i] & 0x20) ? 1024u : 128u);
                i += 2;
            }
            Segment seg;
            if (i < headerBytes && (b[i] >> 4) == 2 && i + 5 <= headerBytes) {
                if (!readStamp(b + i, 2, seg.pts)) {
                    fail("a packet with a broken PTS", pos, false);
                    return;
                }
                seg.stamp = seg.pts;
                seg.stamped = true;
                i += 5;
            } else if (i < headerBytes && (b[i] >> 4) == 3 && i + 10 <= headerBytes) {
                if (!readStamp(b + i, 3, seg.pts) || !readStamp(b + i + 5, 1, seg.stamp)) {
                    fail("a packet with a broken PTS or DTS", pos, false);
                    return;
                }
                seg.stamped = true;
                i += 10;
            } else if (i < headerBytes && b[i] == 0x0F) {
                i += 1;
            } else {
                fail("a packet header that is no MPEG-1 packet header", pos, false);
                return;
            }
            seg.fileOffset = pos + i;
            seg.size = std::uint32_t(end - seg.fileOffset);
            const bool isVideo = (id & 0xF0) == 0xE0;
            const bool isAudio = (id & 0xE0) == 0xC0;
            if (isVideo && videoId < 0)
                videoId = id;
            if (isAudio && audioId < 0)
                audioId = id;
            if (id == videoId) {
                if (c.videoBufferBytes == 0)
                    c.videoBufferBytes = bufferBytes;
                ++c.videoPackets;
                if (seg.size > 0) {
                    seg.esStart = videoBytes;
                    videoBytes += seg.size;
                    pass.video.push_back(seg);
                }
            } else if (id == audioId) {
                if (c.audioBufferBytes == 0)
                    c.audioBufferBytes = bufferBytes;
                ++c.audioPackets;
                if (seg.size > 0) {
                    seg.esStart = audioBytes;
                    audioBytes += seg.size;
                    pass.audio.push_back(seg);
                }
            }
            pos = end;
        }
        if (pos == packStart + 12) {
            // A pack header followed by something that is no packet.
            if (pos + 4 > c.fileBytes) {
                fail("the file ends after a pack header", pos, true);
                return;
            }
        }
    }
    if (c.packs == 1)
        c.sectorSize = std::uint32_t(std::min<std::uint64_t>(c.fileBytes, 0xFFFFFFFF));
    // The last pack may be short, or hold the end code in its sector.
    if (c.packs > 1 && c.fileBytes - lastPackStart != c.sectorSize &&
        c.fileBytes - lastPackStart > c.sectorSize)
        ++c.oddSizedSectors;
    if (c.endCodes == 0)
        c.truncated = true;
}

void judgeVideoCd(StreamCheck& c)
{
    auto no = [&](const std::string& why) { c.notVideoCdReasons.push_back(why); };
    if (c.sectorSize != kVideoCdSector)
        no(std::to_string(c.sectorSize) + "-byte packs (a Video CD has 2324)");
    else if (c.oddSizedSectors > 0)
        no(std::to_string(c.oddSizedSectors) + " packs of another size than 2324 bytes");
    if (c.muxRate != kVideoCdMuxRate && c.sectorSize == kVideoCdSector)
        no("mux rate " + std::to_string(c.muxRate * 50) + " bytes/s (a Video CD has 176400)");
    if (!c.hasVideo) {
        no("no video");
    } else {
        const bool ntsc =
            c.width == 352 && c.height == 240 && (c.pictureRateCode == 4 || c.pictureRateCode == 1);
        const bool pal = c.width == 352 && c.height == 288 && c.pictureRateCode == 3;
        if (!ntsc && !pal) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "%ux%u pictures at %.3f fps (a Video CD has 352x240 at 29.97 or 352x288 "
                          "at 25)",
                          c.width, c.height, c.frameRate);
            no(text);
        }
        if (c.walk.bitRate > 1151929.1 + 0.5)
            no("a video bit rate of " + std::to_string(int(c.walk.bitRate / 1000)) +
               " kbit/s (a Video CD has at most 1150)");
        if (c.vbvBufferSize > 20)
            no("a video buffer of " + std::to_string(c.vbvBufferSize * 2) +
               " KB (a Video CD player has 40)");
    }
    if (c.hasAudio && c.audioFrames > 0) {
        if (c.audioLayer != 2 || c.audioSampleRate != 44100)
            no("Layer " + std::to_string(c.audioLayer) + " audio at " +
               std::to_string(c.audioSampleRate) + " Hz (a Video CD has Layer II at 44100 Hz)");
        else if (c.audioKbps != 224)
            no(std::to_string(c.audioKbps) + " kbit/s audio (a Video CD has 224)");
    }
    c.videoCd = c.notVideoCdReasons.empty();
}

} // namespace

std::string StreamCheck::verdict() const
{
    switch (kind) {
    case StreamKind::Missing:
        return "cannot be read: " + path;
    case StreamKind::Empty:
        return "not an MPEG-1 system stream: the file is empty";
    case StreamKind::Mpeg2Program:
        return "not an MPEG-1 system stream: an MPEG-2 program stream";
    case StreamKind::VideoElementary:
        return "not an MPEG-1 system stream: a video elementary stream without sound or packs";
    case StreamKind::AudioElementary:
        return "not an MPEG-1 system stream: an audio elementary stream";
    case StreamKind::NotMpeg:
        return "not an MPEG-1 system stream";
    case StreamKind::SystemStream:
        break;
    }
    std::string what;
    if (videoCd) {
        what = height == 288 ? "Video CD (PAL, 352x288 at 25 fps)" : "Video CD (NTSC, 352x240)";
    } else {
        what = "MPEG-1 system stream, not a Video CD (" +
               (notVideoCdReasons.empty() ? std::string("?") : notVideoCdReasons.front()) + ")";
    }
    std::string line;
    if (problems.empty()) {
        line = "clean: ";
        line += what;
        line += ", ";
        line += seconds(durationSeconds, 1);
        if (videoCd)
            line += ", plays on a drive at 75 sectors/s";
        return line;
    }
    line = "not clean: ";
    line += problems.front();
    if (problems.size() > 1) {
        line += " (and ";
        line += std::to_string(problems.size() - 1);
        line += " more)";
    }
    line += "; ";
    line += what;
    return line;
}

StreamCheck checkStream(const std::string& path)
{
    StreamCheck c;
    c.path = path;
    FilePtr file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        c.kind = StreamKind::Missing;
        c.problems.push_back("the file cannot be opened");
        return c;
    }
    if (::fseeko(file.get(), 0, SEEK_END) == 0)
        c.fileBytes = std::uint64_t(::ftello(file.get()));
    FileWindow window(file.get());
    if (c.fileBytes == 0) {
        c.kind = StreamKind::Empty;
        c.problems.push_back("the file is empty");
        return c;
    }
    const std::size_t head = std::size_t(std::min<std::uint64_t>(c.fileBytes, 5));
    c.kind = kindOf(window.at(0, head), head);
    if (c.kind != StreamKind::SystemStream) {
        c.problems.push_back(c.verdict().substr(c.verdict().find(':') + 2));
        return c;
    }

    PackPass pass;
    walkPacks(window, c, pass);
    if (!c.syntaxError.empty())
        c.problems.push_back(c.truncated ? "truncated: " + c.syntaxError
                                         : "broken system stream: " + c.syntaxError);
    else if (c.truncated)
        c.problems.push_back("truncated: no end code");

    // The video: buffer walk over its payload.
    VideoBufferWalker walker;
    readPayload(window, pass.video,
                [&](const std::uint8_t* b, std::size_t n) { walker.feed(b, n); });
    c.walk = walker.finish();
    c.hasVideo = !pass.video.empty();
    c.width = walker.width();
    c.height = walker.height();
    c.pictureRateCode = walker.pictureRateCode();
    c.vbvBufferSize = walker.vbvBufferSize();
    c.frameRate = walker.pictureRate();
    c.sequenceHeaders = walker.sequenceHeaders();
    if (c.hasVideo && !c.walk.parsed)
        c.problems.push_back("the video has no sequence header or no picture");

    // The audio: frame headers.
    AudioFrameScanner audio;
    readPayload(window, pass.audio,
                [&](const std::uint8_t* b, std::size_t n) { audio.feed(b, n); });
    audio.finish();
    c.hasAudio = !pass.audio.empty();
    c.audioFrames = audio.frameStarts.size();
    c.badAudioHeaders = audio.badHeaders;
    c.audioLayer = audio.first.layer;
    c.audioKbps = audio.first.kbps;
    c.audioSampleRate = audio.first.sampleRate;
    c.audioMode = audio.first.mode;
    c.audioTrailingBytes = audio.trailingBytes;
    if (c.hasAudio && c.audioFrames == 0)
        c.problems.push_back("the audio holds no legal MPEG-1 Layer I or II frame header");
    else if (c.badAudioHeaders > 0)
        c.problems.push_back(std::to_string(c.badAudioHeaders) +
                             " places in the audio where a frame header is broken");

    if (!c.hasVideo && !c.hasAudio && c.syntaxError.empty())
        c.problems.push_back("the stream carries neither video nor audio");

    judgeVideoCd(c);
    // Is it made to the rules of a Video CD (2324-byte sectors) that it does
    // not follow otherwise, a drive still delivers it at 75 sectors/s.
    const bool driveClock = c.sectorSize == kVideoCdSector;
    c.deliveryBytesPerSecond =
        driveClock ? kVideoCdSectorsPerSecond * kVideoCdSector : double(c.muxRate) * 50.0;

    const std::uint64_t videoBytes =
        pass.video.empty() ? 0 : pass.video.back().esStart + pass.video.back().size;
    const std::uint64_t audioBytes =
        pass.audio.empty() ? 0 : pass.audio.back().esStart + pass.audio.back().size;
    const double videoFrameTicks = c.frameRate > 0 ? kClock / c.frameRate : 0;
    const double audioFrameTicks =
        c.audioSampleRate > 0 ? kClock * audio.first.samples / c.audioSampleRate : 0;
    if (c.walk.parsed) {
        c.videoArrival = arrivalOf(pass.video, walker.pictureStarts(), videoBytes, videoFrameTicks,
                                   pass.firstScr, c.deliveryBytesPerSecond);
        if (c.walk.underflows > 0)
            c.problems.push_back(
                "the video buffer runs empty: " + std::to_string(c.walk.underflows) + " of " +
                std::to_string(c.walk.pictures) +
                " pictures are not whole at their decoding time (first: picture " +
                std::to_string(c.walk.firstUnderflow) + ")");
        // The packs, not the bit rate, deliver the pictures of a system
        // stream: what the rate would pile up is a note; the buffer's
        // filling as the packs arrive is checked below.
        if (c.walk.overflows > 0)
            c.notes.push_back(
                "at the sequence header's bit rate the video buffer would overflow before " +
                std::to_string(c.walk.overflows) + " of " + std::to_string(c.walk.pictures) +
                " pictures (first: picture " + std::to_string(c.walk.firstOverflow) + ")");
    }
    if (c.audioFrames > 0)
        c.audioArrival = arrivalOf(pass.audio, audio.frameStarts, audioBytes, audioFrameTicks,
                                   pass.firstScr, c.deliveryBytesPerSecond);
    const std::string clockName =
        driveClock ? std::string("at 75 sectors/s") : std::string("at the mux rate");
    auto lateText = [&](const char* what, const ArrivalFigures& a) {
        return std::to_string(a.late) + " of " + std::to_string(a.units) + " " + what +
               " arrive after their time " + clockName + " (first: number " +
               std::to_string(a.firstLateUnit) + ", worst " + seconds(a.worstLateSeconds, 3) +
               " late)";
    };
    if (c.videoArrival.late > 0)
        c.problems.push_back(lateText("pictures", c.videoArrival));
    auto overflowText = [&](const char* what, const ArrivalFigures& a, std::uint32_t size) {
        return std::string("the ") + what + " buffer overflows " + clockName + ": " +
               std::to_string(a.peakBufferBytes) + " bytes in a buffer of " + std::to_string(size);
    };
    if (c.videoBufferBytes > 0 && c.videoArrival.peakBufferBytes > c.videoBufferBytes)
        c.problems.push_back(overflowText("video", c.videoArrival, c.videoBufferBytes));
    if (c.audioBufferBytes > 0 && c.audioArrival.peakBufferBytes > c.audioBufferBytes)
        c.problems.push_back(overflowText("audio", c.audioArrival, c.audioBufferBytes));
    if (c.audioArrival.late > 0)
        c.problems.push_back(lateText("audio frames", c.audioArrival));

    // Start and end of picture and sound.
    double videoPts = -1;
    for (const Segment& s : pass.video) {
        if (s.stamped && (videoPts < 0 || s.pts < videoPts))
            videoPts = s.pts;
    }
    double audioPts = -1;
    for (const Segment& s : pass.audio) {
        if (s.stamped) {
            audioPts = s.pts;
            break;
        }
    }
    if (videoPts >= 0 && c.walk.parsed && c.frameRate > 0) {
        c.videoStart = videoPts / kClock;
        c.videoEnd = c.videoStart + c.walk.pictures / c.frameRate;
    }
    if (audioPts >= 0 && c.audioFrames > 0) {
        c.audioStart = audioPts / kClock;
        c.audioEnd = c.audioStart + double(c.audioFrames) * audioFrameTicks / kClock;
    }
    const bool both = videoPts >= 0 && audioPts >= 0 && c.walk.parsed && c.audioFrames > 0;
    if (both) {
        c.durationSeconds = std::max(c.videoEnd, c.audioEnd) - std::min(c.videoStart, c.audioStart);
        const double startGap = c.audioStart - c.videoStart;
        if (std::abs(startGap) > kStartTolerance)
            c.problems.push_back("the sound starts " + seconds(std::abs(startGap)) +
                                 (startGap > 0 ? " after" : " before") + " the picture");
        const double endGap = c.audioEnd - c.videoEnd;
        if (std::abs(endGap) > kEndTolerance)
            c.problems.push_back("the sound ends " + seconds(std::abs(endGap)) +
                                 (endGap > 0 ? " after" : " before") + " the picture");
    } else if (videoPts >= 0 && c.walk.parsed) {
        c.durationSeconds = c.videoEnd - c.videoStart;
    } else if (audioPts >= 0) {
        c.durationSeconds = c.audioEnd - c.audioStart;
    }
    return c;
}

} // namespace kestrel
