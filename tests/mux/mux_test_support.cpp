// SPDX-License-Identifier: GPL-2.0-or-later
#include "mux/mux_test_support.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

namespace kestrel::testing {

namespace {

class BitWriter {
public:
    void put(std::uint32_t value, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            m_current = std::uint8_t(m_current << 1 | ((value >> i) & 1));
            if (++m_bits == 8) {
                bytes.push_back(m_current);
                m_current = 0;
                m_bits = 0;
            }
        }
    }
    void align()
    {
        while (m_bits != 0)
            put(0, 1);
    }
    std::vector<std::uint8_t> bytes;

private:
    std::uint8_t m_current = 0;
    int m_bits = 0;
};

bool parseStamp(const std::uint8_t* p, unsigned prefix, TimeStamp& out)
{
    if ((p[0] >> 4) != prefix || !(p[0] & 1) || !(p[2] & 1) || !(p[4] & 1))
        return false;
    std::uint64_t v = std::uint64_t((p[0] >> 1) & 7) << 30 | std::uint64_t(p[1]) << 22 |
                      std::uint64_t(p[2] >> 1) << 15 | std::uint64_t(p[3]) << 7 | (p[4] >> 1);
    out = TimeStamp::fromValue(v);
    return true;
}

} // namespace

std::vector<std::uint8_t> readFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

ParsedStream parseSystemStream(const std::vector<std::uint8_t>& f)
{
    ParsedStream s;
    const std::size_t n = f.size();
    auto fail = [&](const std::string& what, std::size_t at) {
        s.error = what + " at offset " + std::to_string(at);
        return s;
    };
    auto startCode = [&](std::size_t at) {
        return at + 4 <= n && f[at] == 0 && f[at + 1] == 0 && f[at + 2] == 1;
    };
    std::size_t pos = 0;
    while (pos < n) {
        if (!startCode(pos))
            return fail("no start code", pos);
        if (f[pos + 3] == 0xB9) {
            ++s.endCodes;
            pos += 4;
            s.endsWithEndCode = pos == n;
            continue;
        }
        if (f[pos + 3] != 0xBA)
            return fail("no pack start", pos);
        if (s.endCodes != 0)
            return fail("pack after the end code", pos);
        if (pos + 12 > n)
            return fail("cut pack header", pos);
        ParsedPack pack;
        pack.offset = pos;
        if (!parseStamp(&f[pos + 4], 2, pack.scr))
            return fail("bad SCR", pos);
        if (!(f[pos + 9] & 0x80) || !(f[pos + 11] & 1))
            return fail("bad mux rate markers", pos);
        pack.muxRate = std::uint32_t(f[pos + 9] & 0x7F) << 15 | std::uint32_t(f[pos + 10]) << 7 |
                       (f[pos + 11] >> 1);
        pos += 12;
        if (startCode(pos) && f[pos + 3] == 0xBB) {
            std::size_t len = std::size_t(f[pos + 4]) << 8 | f[pos + 5];
            if (pos + 6 + len > n)
                return fail("cut system header", pos);
            pack.systemHeader = true;
            pack.systemHeaderBytes.assign(f.begin() + long(pos), f.begin() + long(pos + 6 + len));
            pos += 6 + len;
        }
        while (startCode(pos) && f[pos + 3] >= 0xBC) {
            ParsedPacket p;
            p.streamId = f[pos + 3];
            std::size_t len = std::size_t(f[pos + 4]) << 8 | f[pos + 5];
            std::size_t end = pos + 6 + len;
            if (end > n)
                return fail("cut packet", pos);
            std::size_t i = pos + 6;
            int stuffing = 0;
            while (i < end && f[i] == 0xFF) {
                ++i;
                ++stuffing;
            }
            if (stuffing > 16)
                return fail("more than 16 stuffing bytes", pos);
            if (i < end && (f[i] & 0xC0) == 0x40) {
                p.bufferField = true;
                p.bufferScale = (f[i] >> 5) & 1;
                p.bufferSize = unsigned(f[i] & 0x1F) << 8 | f[i + 1];
                i += 2;
            }
            if (i >= end)
                return fail("packet header runs past its length", pos);
            if ((f[i] >> 4) == 2) {
                if (!parseStamp(&f[i], 2, p.pts))
                    return fail("bad PTS", i);
                p.hasPts = true;
                i += 5;
            } else if ((f[i] >> 4) == 3) {
                if (!parseStamp(&f[i], 3, p.pts) || !parseStamp(&f[i + 5], 1, p.dts))
                    return fail("bad PTS/DTS", i);
                p.hasPts = p.hasDts = true;
                i += 10;
            } else if (f[i] == 0x0F) {
                i += 1;
            } else {
                return fail("bad packet header", i);
            }
            if (i > end)
                return fail("packet header runs past its length", pos);
            p.payloadOffset = i;
            p.payloadSize = end - i;
            if (p.streamId != 0xBE) {
                auto& out = s.payloads[p.streamId];
                out.insert(out.end(), f.begin() + long(i), f.begin() + long(end));
            }
            pack.packets.push_back(p);
            pos = end;
        }
        pack.size = pos - pack.offset;
        s.packs.push_back(std::move(pack));
    }
    return s;
}

ArrivalCheck checkArrival(const ParsedStream& parsed, double bytesPerSecond)
{
    ArrivalCheck check;
    if (parsed.packs.empty())
        return check;
    const double firstScr = double(parsed.packs.front().scr.value());
    auto arrival = [&](std::size_t byte) {
        return firstScr + (double(byte) + 1 - 9) * 90000.0 / bytesPerSecond;
    };
    for (std::uint8_t id : {std::uint8_t(0xE0), std::uint8_t(0xC0)}) {
        // The stream's payload segments in file order, with their stamps.
        struct Segment {
            std::size_t esStart, fileOffset, size;
            bool stamped;
            double dts;
        };
        std::vector<Segment> segments;
        std::size_t es = 0;
        for (const auto& pack : parsed.packs) {
            for (const auto& p : pack.packets) {
                if (p.streamId != id || p.payloadSize == 0)
                    continue;
                const TimeStamp stamp = p.hasDts ? p.dts : p.pts;
                segments.push_back(
                    {es, p.payloadOffset, p.payloadSize, p.hasPts, double(stamp.value())});
                es += p.payloadSize;
            }
        }
        if (segments.empty())
            continue;
        const std::vector<std::uint8_t>& data = parsed.payloads.at(id);
        // Unit starts: picture start codes (the first unit also holds the
        // headers before it) or audio frame headers.
        std::vector<std::size_t> starts;
        double frameTicks = 0;
        if (id == 0xE0) {
            int rateCode = data.size() > 7 ? data[7] & 15 : 4;
            static const double kRates[9] = {25, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30,
                                             50, 60000.0 / 1001, 60};
            frameTicks = 90000.0 / kRates[rateCode >= 1 && rateCode <= 8 ? rateCode : 0];
            bool first = true;
            for (std::size_t i = 0; i + 3 < data.size(); ++i) {
                if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0) {
                    starts.push_back(first ? 0 : i);
                    first = false;
                }
            }
        } else {
            static const int kLayer2[15] = {0,   32,  48,  56,  64,  80,  96, 112,
                                            128, 160, 192, 224, 256, 320, 384};
            frameTicks = 1152 / 44.1 * 90;
            for (std::size_t i = 0; i + 3 < data.size();) {
                if (data[i] != 0xFF || (data[i + 1] & 0xF0) != 0xF0)
                    break;
                starts.push_back(i);
                const int rate = kLayer2[(data[i + 2] >> 4) % 15];
                const std::size_t size = std::size_t(144 * rate / 44.1) + ((data[i + 2] >> 1) & 1);
                if (size == 0)
                    break;
                i += size;
            }
        }
        ArrivalCheck::PerStream& result = check.streams[id];
        std::size_t segment = 0;
        double dts = 0;
        bool haveDts = false;
        bool firstMargin = true;
        for (std::size_t u = 0; u < starts.size(); ++u) {
            const std::size_t begin = starts[u];
            const std::size_t end = u + 1 < starts.size() ? starts[u + 1] : data.size();
            // The stamp of the packet the unit starts in, when it is the
            // first unit starting there.
            std::size_t s = segment;
            while (s + 1 < segments.size() && segments[s + 1].esStart <= begin)
                ++s;
            const bool firstInPacket =
                segments[s].stamped && (u == 0 || starts[u - 1] < segments[s].esStart);
            if (firstInPacket) {
                dts = segments[s].dts;
                haveDts = true;
            } else if (haveDts) {
                dts += frameTicks;
            }
            segment = s;
            // Where its last byte lies in the file.
            std::size_t last = s;
            while (last + 1 < segments.size() && segments[last + 1].esStart <= end - 1)
                ++last;
            const std::size_t fileByte =
                segments[last].fileOffset + (end - 1 - segments[last].esStart);
            if (!haveDts)
                continue;
            const double margin = dts - arrival(fileByte);
            ++result.units;
            if (margin < 0) {
                ++result.late;
                result.worstLateTicks = std::max(result.worstLateTicks, -margin);
            }
            if (firstMargin || margin < result.smallestMarginTicks)
                result.smallestMarginTicks = margin;
            firstMargin = false;
        }
    }
    return check;
}

std::vector<TestPicture> makeGopPictures(int count, int gopSize, std::size_t iBytes,
                                         std::size_t pBytes, std::size_t bBytes)
{
    // Coding order of "I B B P B B ..." groups: the anchor first, then the
    // two B pictures shown before it.
    std::vector<TestPicture> pictures;
    for (int first = 0; int(pictures.size()) < count; first += gopSize) {
        for (int anchor = 2; anchor < gopSize && int(pictures.size()) < count; anchor += 3) {
            bool intra = anchor == 2;
            pictures.push_back({anchor, intra ? 1 : 2, intra ? iBytes : pBytes});
            for (int b = anchor - 2; b < anchor && int(pictures.size()) < count; ++b)
                pictures.push_back({b, 3, bBytes});
        }
    }
    return pictures;
}

std::vector<std::uint8_t> makeVideoStream(const std::vector<TestPicture>& pictures,
                                          int frameRateCode, std::uint32_t bitRate400, int gopSize,
                                          bool withSequenceHeader, bool withEndCode)
{
    BitWriter w;
    if (withSequenceHeader) {
        w.put(0x000001B3, 32);
        w.put(352, 12);
        w.put(240, 12);
        w.put(1, 4);
        w.put(std::uint32_t(frameRateCode), 4);
        w.put(bitRate400, 18);
        w.put(1, 1);
        w.put(20, 10);
        w.put(0, 3); // constrained parameters, no matrices
    }
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (i % std::size_t(gopSize) == 0) {
            w.put(0x000001B8, 32);
            w.put(std::uint32_t(i) & 0x3F, 25);
            w.put(i == 0 ? 1 : 0, 1);
            w.put(0, 1);
            w.align();
        }
        const TestPicture& p = pictures[i];
        w.put(0x00000100, 32);
        w.put(std::uint32_t(p.temporalReference), 10);
        w.put(std::uint32_t(p.type), 3);
        w.put(0xFFFF, 16);
        if (p.type == 2 || p.type == 3)
            w.put(1, 4);
        if (p.type == 3)
            w.put(1, 4);
        w.put(0, 1);
        w.align();
        // Slice start code, then filler that never forms a start code.
        w.put(0x00000101, 32);
        for (std::size_t b = 0; b < p.bodyBytes; ++b)
            w.put(0x55 + std::uint32_t(b % 7), 8);
    }
    if (withEndCode)
        w.put(0x000001B7, 32);
    return w.bytes;
}

std::vector<std::uint8_t> makeAudioStream(int frames, int bitRateIndex)
{
    static const int kLayer2Rates[] = {0,   32,  48,  56,  64,  80,  96, 112,
                                       128, 160, 192, 224, 256, 320, 384};
    const int rate = kLayer2Rates[bitRateIndex];
    const double averageSlots = 1152.0 / 44.1 * rate / 8.0;
    const int whole = int(averageSlots);
    const double fraction = averageSlots - whole;
    double slotLag = -fraction;
    std::vector<std::uint8_t> out;
    for (int n = 0; n < frames; ++n) {
        int padding = 0;
        if (fraction != 0.0) {
            if (slotLag > fraction - 1.0) {
                slotLag -= fraction;
            } else {
                slotLag += 1.0 - fraction;
                padding = 1;
            }
        }
        const int size = whole + padding;
        out.push_back(0xFF);
        out.push_back(0xFD);
        out.push_back(std::uint8_t(bitRateIndex << 4 | padding << 1));
        out.push_back(0x00);
        for (int b = 4; b < size; ++b)
            out.push_back(std::uint8_t(0x11 * (b % 15)));
    }
    return out;
}

bool haveTool(const std::string& name)
{
    return runCommand("command -v " + name + " >/dev/null 2>&1") == 0;
}

int runCommand(const std::string& command, std::string* output)
{
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        if (output)
            output->append(chunk, got);
    }
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace kestrel::testing
