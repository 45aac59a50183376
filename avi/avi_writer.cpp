// SPDX-License-Identifier: GPL-2.0-or-later
#include "avi/avi_writer.h"

#include "avi/avi_riff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/types.h>

namespace kestrel {
namespace {

constexpr std::uint32_t kIdVideo = fourCc('0', '0', 'd', 'b');
constexpr std::uint32_t kIdAudio = fourCc('0', '1', 'w', 'b');
constexpr std::uint32_t kKeyFrame = 0x10;
constexpr std::uint32_t kHasIndex = 0x10;
constexpr std::uint32_t kIsInterleaved = 0x100;
// AVI 1.0 keeps every offset in 32 bits; stay clear of the top.
constexpr std::uint64_t kAvi1Limit = 0xFFFFFFFFull - (1u << 20);
constexpr std::uint32_t kDmlhSize = 248;

class Bytes {
public:
    void u8(std::uint8_t v) { m_b.push_back(v); }
    void u16(std::uint16_t v)
    {
        u8(std::uint8_t(v));
        u8(std::uint8_t(v >> 8));
    }
    void u32(std::uint32_t v)
    {
        u16(std::uint16_t(v));
        u16(std::uint16_t(v >> 16));
    }
    void u64(std::uint64_t v)
    {
        u32(std::uint32_t(v));
        u32(std::uint32_t(v >> 32));
    }
    void zero(std::size_t n) { m_b.insert(m_b.end(), n, 0); }
    // Starts a chunk (or LIST with type) and returns where its size goes.
    std::size_t open(std::uint32_t id, std::uint32_t listType = 0)
    {
        u32(id);
        const std::size_t at = m_b.size();
        u32(0);
        if (listType) {
            u32(listType);
        }
        return at;
    }
    void close(std::size_t at) { putLe32(m_b.data() + at, std::uint32_t(m_b.size() - at - 4)); }
    std::vector<std::uint8_t>& data() { return m_b; }

private:
    std::vector<std::uint8_t> m_b;
};

std::uint32_t clamp32(std::uint64_t v)
{
    return std::uint32_t(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

} // namespace

std::unique_ptr<AviWriter> AviWriter::create(const std::string& path,
                                             const AviWriterOptions& options, std::string* error)
{
    auto fail = [&](const std::string& text) -> std::unique_ptr<AviWriter> {
        if (error) {
            *error = text;
        }
        return nullptr;
    };
    const AviWriterOptions& o = options;
    if (o.width < 1 || o.width > 16384 || o.height < 1 || o.height > 16384) {
        return fail("frame size must be 1..16384 x 1..16384");
    }
    if (o.bitsPerPixel != 8 && o.bitsPerPixel != 16 && o.bitsPerPixel != 24 &&
        o.bitsPerPixel != 32) {
        return fail("bits per pixel must be 8, 16, 24 or 32");
    }
    if (o.bitsPerPixel == 8 && (o.palette.empty() || o.palette.size() > 256)) {
        return fail("an 8-bit stream needs a palette of 1..256 colours");
    }
    if (o.rate == 0 || o.scale == 0) {
        return fail("the frame rate must be positive");
    }
    if (o.audioChannels != 0) {
        if (o.audioChannels != 1 && o.audioChannels != 2) {
            return fail("audio must have 1 or 2 channels");
        }
        if (o.audioBits != 8 && o.audioBits != 16) {
            return fail("audio samples must have 8 or 16 bits");
        }
        if (o.audioSampleRate == 0 || o.audioSampleRate > 1000000) {
            return fail("the audio sample rate must be 1..1000000");
        }
    }
    if (o.openDml &&
        (o.superIndexEntries == 0 || o.riffLimit < 4096 || o.riffLimit > 0xFFFFFFFFull - 65536)) {
        return fail("OpenDML needs a RIFF limit of 4 KiB .. 4 GiB and room for one index entry");
    }
    std::unique_ptr<AviWriter> w(new AviWriter());
    w->m_o = o;
    w->m_frameBytes =
        std::size_t(((std::uint64_t(o.width) * std::uint64_t(o.bitsPerPixel) + 31) / 32) * 4) *
        std::size_t(o.height);
    if (o.audioChannels) {
        w->m_streams = 2;
        w->m_blockAlign = std::uint32_t(o.audioChannels * o.audioBits / 8);
    }
    w->m_file = std::fopen(path.c_str(), "wb");
    if (!w->m_file) {
        const std::string why = path + ": " + std::strerror(errno);
        w->m_closed = true;
        return fail(why);
    }
    std::setvbuf(w->m_file, nullptr, _IOFBF, 1 << 20);
    if (!w->startPart()) {
        return fail(w->m_error);
    }
    return w;
}

AviWriter::~AviWriter()
{
    if (!m_closed) {
        close();
    }
}

bool AviWriter::fail(std::string text)
{
    if (m_error.empty()) {
        m_error = std::move(text);
    }
    return false;
}

bool AviWriter::write(const void* data, std::size_t size)
{
    if (size > 0 && std::fwrite(data, 1, size, m_file) != size) {
        return fail(std::string("write failed: ") + std::strerror(errno));
    }
    m_position += size;
    return true;
}

std::vector<std::uint8_t> AviWriter::headers() const
{
    const bool audio = m_o.audioChannels != 0;
    const bool superIndex = m_o.openDml && m_o.writeOdmlIndex;
    const std::uint32_t stride = std::uint32_t(m_frameBytes / std::size_t(m_o.height));
    Bytes b;
    const std::size_t riff = b.open(kFccRiff, kFccAvi);
    const std::size_t hdrl = b.open(kFccList, kFccHdrl);

    const std::size_t avih = b.open(kFccAvih);
    b.u32(clamp32(std::uint64_t(1000000) * m_o.scale / m_o.rate));
    const std::uint64_t videoBps = std::uint64_t(m_frameBytes) * m_o.rate / m_o.scale;
    b.u32(clamp32(videoBps + (audio ? std::uint64_t(m_o.audioSampleRate) * m_blockAlign : 0)));
    b.u32(0);
    b.u32(((m_o.writeIdx1 || superIndex) ? kHasIndex : 0) | kIsInterleaved);
    b.u32(clamp32(m_o.openDml ? m_firstPartFrames : m_frames));
    b.u32(0);
    b.u32(std::uint32_t(m_streams));
    b.u32(std::max(m_maxChunk[0], m_maxChunk[1]) + 8);
    b.u32(std::uint32_t(m_o.width));
    b.u32(std::uint32_t(m_o.height));
    b.zero(16);
    b.close(avih);

    auto indx = [&](int stream, std::uint32_t chunkId) {
        const std::size_t at = b.open(kFccIndx);
        b.u16(4);
        b.u8(0);
        b.u8(0); // an index of indexes
        b.u32(std::uint32_t(m_superIndex[stream].size()));
        b.u32(chunkId);
        b.zero(12);
        for (std::uint32_t i = 0; i < m_o.superIndexEntries; ++i) {
            if (i < m_superIndex[stream].size()) {
                b.u64(m_superIndex[stream][i].position);
                b.u32(m_superIndex[stream][i].size);
                b.u32(m_superIndex[stream][i].duration);
            } else {
                b.zero(16);
            }
        }
        b.close(at);
    };

    // Video stream.
    std::size_t strl = b.open(kFccList, kFccStrl);
    std::size_t strh = b.open(kFccStrh);
    b.u32(kStreamTypeVideo);
    b.u32(0);
    b.u32(0);
    b.u32(0);
    b.u32(0);
    b.u32(m_o.scale);
    b.u32(m_o.rate);
    b.u32(0);
    b.u32(clamp32(m_frames));
    b.u32(m_maxChunk[0]);
    b.u32(0xFFFFFFFFu);
    b.u32(0);
    b.u16(0);
    b.u16(0);
    b.u16(std::uint16_t(m_o.width));
    b.u16(std::uint16_t(m_o.height));
    b.close(strh);
    std::size_t strf = b.open(kFccStrf);
    b.u32(40);
    b.u32(std::uint32_t(m_o.width));
    b.u32(std::uint32_t(m_o.topDown ? -m_o.height : m_o.height));
    b.u16(1);
    b.u16(std::uint16_t(m_o.bitsPerPixel));
    b.u32(0);
    b.u32(std::uint32_t(stride * std::uint32_t(m_o.height)));
    b.u32(0);
    b.u32(0);
    b.u32(m_o.bitsPerPixel == 8 ? std::uint32_t(m_o.palette.size()) : 0);
    b.u32(0);
    if (m_o.bitsPerPixel == 8) {
        for (const std::uint32_t c : m_o.palette) {
            b.u32(c & 0xFFFFFFu); // B, G, R, 0 in file order
        }
    }
    b.close(strf);
    if (superIndex) {
        indx(0, kIdVideo);
    }
    b.close(strl);

    if (audio) {
        strl = b.open(kFccList, kFccStrl);
        strh = b.open(kFccStrh);
        b.u32(kStreamTypeAudio);
        b.u32(0);
        b.u32(0);
        b.u32(0);
        b.u32(0);
        b.u32(1);
        b.u32(m_o.audioSampleRate);
        b.u32(0);
        b.u32(clamp32(m_audioBytes / m_blockAlign));
        b.u32(m_maxChunk[1]);
        b.u32(0xFFFFFFFFu);
        b.u32(m_blockAlign);
        b.zero(8);
        b.close(strh);
        strf = b.open(kFccStrf);
        b.u16(1);
        b.u16(std::uint16_t(m_o.audioChannels));
        b.u32(m_o.audioSampleRate);
        b.u32(m_o.audioSampleRate * m_blockAlign);
        b.u16(std::uint16_t(m_blockAlign));
        b.u16(std::uint16_t(m_o.audioBits));
        b.u16(0);
        b.close(strf);
        if (superIndex) {
            indx(1, kIdAudio);
        }
        b.close(strl);
    }
    if (m_o.openDml) {
        const std::size_t odml = b.open(kFccList, kFccOdml);
        const std::size_t dmlh = b.open(kFccDmlh);
        b.u32(clamp32(m_frames));
        b.zero(kDmlhSize - 4);
        b.close(dmlh);
        b.close(odml);
    }
    b.close(hdrl);
    (void)riff; // the RIFF and movi sizes are patched separately
    b.u32(kFccList);
    b.u32(0);
    b.u32(kFccMovi);
    return std::move(b.data());
}

bool AviWriter::startPart()
{
    m_partStart = m_position;
    if (m_parts == 0) {
        const auto h = headers();
        if (!write(h.data(), h.size())) {
            return false;
        }
        m_moviStart = h.size() - 12;
        m_moviOfFirstPart = m_moviStart;
    } else {
        std::uint8_t h[24];
        putLe32(h, kFccRiff);
        putLe32(h + 4, 0);
        putLe32(h + 8, kFccAvix);
        putLe32(h + 12, kFccList);
        putLe32(h + 16, 0);
        putLe32(h + 20, kFccMovi);
        m_moviStart = m_position + 12;
        if (!write(h, sizeof h)) {
            return false;
        }
    }
    ++m_parts;
    return true;
}

std::uint64_t AviWriter::pendingIndexBytes() const
{
    std::uint64_t n = 0;
    if (m_o.openDml && m_o.writeOdmlIndex) {
        for (int s = 0; s < m_streams; ++s) {
            n += 32 + 8 + 8 * (m_partEntries[s].size() + 1);
        }
    }
    if (m_parts == 1 && m_o.writeIdx1) {
        n += 8 + 16 * (m_idx1.size() + 1);
    }
    return n;
}

bool AviWriter::writeChunk(std::uint32_t id, const void* data, std::size_t size, int stream)
{
    if (m_closed || !m_error.empty()) {
        return fail("the writer is closed or has failed");
    }
    const std::uint64_t chunk = 8 + size + (size & 1);
    if (m_o.openDml) {
        const bool partHasData = !m_partEntries[0].empty() || !m_partEntries[1].empty();
        if (partHasData && m_position - m_partStart + chunk + pendingIndexBytes() > m_o.riffLimit) {
            if (!finishPart() || !startPart()) {
                return false;
            }
        }
        if (m_position - m_partStart + chunk + pendingIndexBytes() > 0xFFFFFFF0ull) {
            return fail("a chunk is too large for one RIFF part");
        }
    } else if (m_position + chunk + pendingIndexBytes() > kAvi1Limit) {
        return fail("the file would exceed the 4 GiB of AVI 1.0; write OpenDML instead");
    }
    const Entry e{id, m_position, std::uint32_t(size)};
    std::uint8_t h[8];
    putLe32(h, id);
    putLe32(h + 4, std::uint32_t(size));
    const std::uint8_t pad = 0;
    if (!write(h, 8) || !write(data, size) || ((size & 1) && !write(&pad, 1))) {
        return false;
    }
    if (stream >= 0) {
        m_partEntries[stream].push_back(e);
        if (m_parts == 1) {
            m_idx1.push_back(e);
        }
        m_maxChunk[stream] = std::max(m_maxChunk[stream], std::uint32_t(size));
    }
    return true;
}

bool AviWriter::addVideoFrame(const void* rows, std::size_t size)
{
    if (size != 0 && size != m_frameBytes) {
        return fail("a frame must be " + std::to_string(m_frameBytes) + " bytes");
    }
    if (!writeChunk(kIdVideo, rows, size, 0)) {
        return false;
    }
    ++m_frames;
    if (m_parts == 1) {
        ++m_firstPartFrames;
    }
    return true;
}

bool AviWriter::addAudio(const void* samples, std::size_t bytes)
{
    if (m_o.audioChannels == 0) {
        return fail("the file has no audio stream");
    }
    if (bytes % m_blockAlign != 0) {
        return fail("audio must be added in whole samples");
    }
    if (bytes == 0) {
        return true;
    }
    if (!writeChunk(kIdAudio, samples, bytes, 1)) {
        return false;
    }
    m_audioBytes += bytes;
    return true;
}

bool AviWriter::addJunk(std::uint64_t bytes)
{
    if (m_closed || !m_error.empty()) {
        return fail("the writer is closed or has failed");
    }
    if (bytes > 0xFFFFFFF0ull) {
        return fail("a JUNK chunk holds at most 4 GiB - 16 bytes");
    }
    const std::uint64_t chunk = 8 + bytes + (bytes & 1);
    const bool partHasData = !m_partEntries[0].empty() || !m_partEntries[1].empty();
    if (m_o.openDml && partHasData &&
        m_position - m_partStart + chunk + pendingIndexBytes() > m_o.riffLimit) {
        if (!finishPart() || !startPart()) {
            return false;
        }
    }
    const std::uint64_t limit = m_o.openDml ? m_o.riffLimit : kAvi1Limit;
    const std::uint64_t used = m_o.openDml ? m_position - m_partStart : m_position;
    if (used + chunk + pendingIndexBytes() > limit) {
        return fail("the JUNK chunk does not fit in a RIFF part");
    }
    std::uint8_t h[8];
    putLe32(h, kFccJunk);
    putLe32(h + 4, std::uint32_t(bytes));
    if (!write(h, 8)) {
        return false;
    }
    if (fseeko(m_file, off_t(chunk - 8), SEEK_CUR) != 0) {
        return fail(std::string("seek failed: ") + std::strerror(errno));
    }
    m_position += chunk - 8;
    return true;
}

bool AviWriter::finishPart()
{
    static constexpr std::uint32_t kIds[2] = {kIdVideo, kIdAudio};
    static constexpr std::uint32_t kIxIds[2] = {fourCc('i', 'x', '0', '0'),
                                                fourCc('i', 'x', '0', '1')};
    if (m_o.openDml && m_o.writeOdmlIndex) {
        for (int s = 0; s < m_streams; ++s) {
            const auto& entries = m_partEntries[s];
            if (entries.empty()) {
                continue;
            }
            if (m_superIndex[s].size() >= m_o.superIndexEntries) {
                return fail("more RIFF parts than the OpenDML index has room for");
            }
            Bytes b;
            const std::size_t at = b.open(kIxIds[s]);
            b.u16(2);
            b.u8(0);
            b.u8(1); // an index of chunks
            b.u32(std::uint32_t(entries.size()));
            b.u32(kIds[s]);
            b.u64(m_partStart);
            b.u32(0);
            std::uint64_t duration = 0;
            for (const Entry& e : entries) {
                b.u32(std::uint32_t(e.position + 8 - m_partStart));
                b.u32(e.size); // bit 31 clear: every frame is a key frame
                duration += s == 0 ? 1 : e.size / m_blockAlign;
            }
            b.close(at);
            m_superIndex[s].push_back(
                {m_position, std::uint32_t(b.data().size()), clamp32(duration)});
            if (!write(b.data().data(), b.data().size())) {
                return false;
            }
        }
    }
    m_partEntries[0].clear();
    m_partEntries[1].clear();
    const std::uint64_t moviEnd = m_position;
    if (m_parts == 1 && m_o.writeIdx1) {
        Bytes b;
        const std::size_t at = b.open(kFccIdx1);
        const std::uint64_t base = m_o.idx1Absolute ? 0 : m_moviOfFirstPart + 8;
        for (const Entry& e : m_idx1) {
            b.u32(e.id);
            b.u32(kKeyFrame);
            b.u32(std::uint32_t(e.position - base));
            b.u32(e.size);
        }
        b.close(at);
        if (!write(b.data().data(), b.data().size())) {
            return false;
        }
        m_idx1.clear();
        m_idx1.shrink_to_fit();
    }
    // Patch the movi list and RIFF sizes of this part.
    std::uint8_t v[4];
    const off_t end = off_t(m_position);
    putLe32(v, std::uint32_t(moviEnd - m_moviStart - 8));
    bool ok =
        fseeko(m_file, off_t(m_moviStart + 4), SEEK_SET) == 0 && std::fwrite(v, 1, 4, m_file) == 4;
    putLe32(v, std::uint32_t(m_position - m_partStart - 8));
    ok = ok && fseeko(m_file, off_t(m_partStart + 4), SEEK_SET) == 0 &&
         std::fwrite(v, 1, 4, m_file) == 4 && fseeko(m_file, end, SEEK_SET) == 0;
    return ok ? true : fail(std::string("write failed: ") + std::strerror(errno));
}

bool AviWriter::close()
{
    if (m_closed) {
        return m_error.empty();
    }
    m_closed = true;
    if (!m_file) {
        return fail("the file was never opened");
    }
    bool ok = m_error.empty() && finishPart();
    if (ok) {
        // The final header list has the size of the first one; the RIFF and
        // movi headers around it are already patched.
        const auto h = headers();
        ok = fseeko(m_file, 12, SEEK_SET) == 0 &&
             std::fwrite(h.data() + 12, 1, h.size() - 24, m_file) == h.size() - 24;
        if (!ok) {
            fail(std::string("write failed: ") + std::strerror(errno));
        }
    }
    if (std::fclose(m_file) != 0 && ok) {
        ok = fail(std::string("write failed: ") + std::strerror(errno));
    }
    m_file = nullptr;
    return ok && m_error.empty();
}

} // namespace kestrel
