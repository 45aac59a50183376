// SPDX-License-Identifier: GPL-2.0-or-later
// The AVI reader. Open walks the RIFF structure once, keeps the headers and
// builds a compact per-stream chunk index (from the OpenDML indexes, from idx1
// or from a scan of the movi lists); frames and audio are then read chunk by
// chunk straight from the file. Every size and offset taken from the file is
// checked against the file's real length before it is used.
#include "avi/avi_file.h"

#include "avi/avi_riff.h"
#include "avi/codec_loader.h"
#include "avi/libav_file.h"
#include "avi/video_decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

namespace kestrel {
namespace {

// Chunks kept per stream. 4M entries is 38 hours of video at 30 frames per
// second and 64 MiB of index; a hostile file cannot make us allocate more.
constexpr std::size_t kMaxIndexEntries = std::size_t(1) << 22;
// A format record is a few dozen bytes (1064 with a palette); anything larger
// than this is damage.
constexpr std::uint32_t kMaxFormatBytes = 1u << 16;
// The largest frame the converter can take (4095 x 4095 x 32 bits).
constexpr std::uint64_t kMaxFrameBytes = 4095ull * 4095ull * 4ull;
// Two-digit stream numbers in chunk ids cannot address more.
constexpr std::size_t kMaxStreams = 100;
// Every index entry kept stands for at least this many bytes of the file: a
// chunk header found by the scan, an idx1 entry (16 bytes) or a standard
// index entry (8 bytes or more), each read once. However a file's indexes
// point, its index can never grow past its size / 8 entries.
constexpr std::uint64_t kMinFileBytesPerEntry = 8;

// A FourCC as text for messages: 'MJPG', or its hex value when it is not
// printable.
std::string fourCcText(std::uint32_t fcc)
{
    std::string text = "'";
    for (int i = 0; i < 4; ++i) {
        const char c = char((fcc >> (8 * i)) & 0xff);
        if (c < 0x20 || c > 0x7e) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", unsigned(fcc));
            return hex;
        }
        text += c;
    }
    return text + "'";
}

struct ChunkEntry {
    std::uint64_t offset = 0; // of the chunk's data (after its 8-byte header)
    std::uint32_t size = 0;
    bool present = false; // the whole chunk lies within the file
};

struct StreamData {
    int number = 0;
    AviStreamInfo info;
    std::vector<std::uint8_t> format;
    std::uint64_t indxOffset = 0; // data of the strl's indx chunk, 0 when none
    std::uint32_t indxSize = 0;
    std::vector<ChunkEntry> chunks;
    std::vector<std::uint64_t> byteStart; // audio: first byte of each chunk in the stream
    std::uint32_t blockAlign = 1;         // audio: bytes per sample
    // Video: the display aspect of the vprp header, width in the high 16
    // bits and height in the low ones; 0 when the stream has none.
    std::uint32_t frameAspect = 0;

    bool isVideo() const { return info.fccType == kStreamTypeVideo; }
    bool isAudio() const { return info.fccType == kStreamTypeAudio; }
};

struct MoviList {
    std::uint64_t listStart = 0; // position of the LIST header
    std::uint64_t begin = 0;     // first chunk
    std::uint64_t end = 0;
};

// The stream number of a data chunk id ("00db", "01wb"), or -1.
int chunkStream(std::uint32_t id)
{
    auto digit = [](std::uint32_t c) -> int {
        if (c >= '0' && c <= '9') {
            return int(c - '0');
        }
        if (c >= 'a' && c <= 'f') {
            return int(c - 'a' + 10);
        }
        if (c >= 'A' && c <= 'F') {
            return int(c - 'A' + 10);
        }
        return -1;
    };
    const std::uint32_t c0 = id & 0xff;
    const std::uint32_t c1 = (id >> 8) & 0xff;
    const int d0 = digit(c0);
    const int d1 = digit(c1);
    if (d0 < 0 || d1 < 0) {
        return -1;
    }
    // Stream numbers are written in decimal by nearly every muxer.
    if (c0 <= '9' && c1 <= '9') {
        return d0 * 10 + d1;
    }
    return d0 * 16 + d1;
}

bool isPaletteChange(std::uint32_t id)
{
    return ((id >> 16) & 0xff) == 'p' && ((id >> 24) & 0xff) == 'c';
}

// Bytes per row of a DIB, rounded up to 4.
std::uint64_t dibStride(std::int64_t width, int bits)
{
    return ((std::uint64_t(width) * std::uint64_t(bits) + 31) / 32) * 4;
}

class FrameReader : public AviFrameReader, private CodedFrameSource {
public:
    FrameReader(std::shared_ptr<AviByteSource> source, std::shared_ptr<const StreamData> stream);
    const std::uint8_t* getFrame(std::int64_t index) override;
    bool deliversPictures() const override { return m_decoder && m_decoder->deliversPictures(); }
    bool setDeinterlace(bool on) override
    {
        // Uncompressed RGB rows are never woven here.
        return m_decoder ? m_decoder->setDeinterlace(on) : !on;
    }
    const SourcePicture* getPicture(std::int64_t index) override;
    std::string lastError() const override
    {
        return m_decodable || m_decoder ? m_error : m_formatError;
    }

private:
    void checkFormat();
    bool readPixels(std::int64_t index, const ChunkEntry& entry);
    bool chunkOk(std::int64_t index, const ChunkEntry& e);
    // The coded frames of a compressed stream, for its decoder.
    std::int64_t codedFrameCount() const override { return std::int64_t(m_stream->chunks.size()); }
    bool readCodedFrame(std::int64_t index, std::vector<std::uint8_t>& data) override;
    bool repeatsPrevious(std::int64_t index) const override;

    std::shared_ptr<AviByteSource> m_source;
    std::shared_ptr<const StreamData> m_stream;
    bool m_decodable = false;
    bool m_topDown = false;
    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    std::uint64_t m_stride = 0;
    std::uint64_t m_packedRow = 0; // row bytes without the 4-byte padding
    std::size_t m_pixelsAt = 0;    // offset of the rows in buffer_
    std::vector<std::uint8_t> m_buffer;
    std::vector<std::uint8_t> m_rowTemp;
    std::uint64_t m_cachedOffset = 0;        // chunk whose pixels buffer_ holds, 0 = none
    std::string m_formatError;               // why the stream cannot be decoded at all
    std::string m_error;                     // why the last frame asked for was not served
    std::unique_ptr<VideoDecoder> m_decoder; // compressed streams only
    SourcePicture m_picture;                 // the decoder's, with the vprp aspect
};

class Stream : public AviStream {
public:
    Stream(std::shared_ptr<AviByteSource> source, StreamData data)
        : m_source(std::move(source)), m_shared(std::make_shared<StreamData>(std::move(data))),
          m_data(*m_shared)
    {
    }
    const AviStreamInfo& info() const override { return m_data.info; }
    const std::vector<std::uint8_t>& format() const override { return m_data.format; }
    int read(std::int64_t firstSample, std::int32_t count, void* buffer, std::int32_t bufferSize,
             std::int32_t* bytesRead, std::int32_t* samplesRead) override;
    std::uint64_t byteLength() const override
    {
        return m_data.byteStart.empty() ? 0 : m_data.byteStart.back();
    }
    int readBytes(std::uint64_t firstByte, void* buffer, std::int32_t size,
                  std::int32_t* bytesRead) override;
    std::int64_t chunkCount() const override
    {
        return m_data.byteStart.empty() ? 0 : std::int64_t(m_data.chunks.size());
    }
    bool chunkSpan(std::int64_t k, std::uint64_t* firstByte, std::uint32_t* size) const override
    {
        if (k < 0 || k >= chunkCount())
            return false;
        *firstByte = m_data.byteStart[std::size_t(k)];
        *size = m_data.chunks[std::size_t(k)].size;
        return true;
    }
    std::unique_ptr<AviFrameReader> openFrameReader() override;
    std::string lastError() const override { return m_error; }
    std::uint32_t frameAspect() const { return m_data.frameAspect; }

private:
    bool chunkHeaderOk(std::size_t k);
    // Copies up to want bytes of the stream's data from byte pos on, chunk
    // by chunk, and returns how many were copied; a damaged or unreadable
    // chunk ends the copy (its reason kept when recordReason is set).
    std::uint64_t copyData(std::uint64_t pos, std::uint64_t want, std::uint8_t* out,
                           bool recordReason);

    std::shared_ptr<AviByteSource> m_source;
    // Shared with the frame readers, which may outlive the file.
    std::shared_ptr<const StreamData> m_shared;
    const StreamData& m_data;
    std::size_t m_verifiedChunk = std::numeric_limits<std::size_t>::max();
    std::string m_error;
};

class File : public AviFile {
public:
    const AviFileInfo& info() const override { return m_info; }
    MediaFacts facts() const override;
    AviStream* getStream(std::uint32_t type, int index) override
    {
        for (auto& s : m_streams) {
            if (s->info().fccType == type && index-- == 0) {
                return s.get();
            }
        }
        return nullptr;
    }

    AviFileInfo m_info;
    std::vector<std::unique_ptr<Stream>> m_streams;
    AviIndexSource m_indexSource = AviIndexSource::Scan;
};

// Builds a File from the byte source.
class Reader {
public:
    Reader(std::shared_ptr<AviByteSource> source)
        : m_src(std::move(source)), m_fileSize(m_src->size()),
          m_entryBudget(m_fileSize / kMinFileBytesPerEntry)
    {
    }
    std::unique_ptr<AviFile> run(std::string* error);

private:
    bool fail(std::string* error, const std::string& text)
    {
        if (error) {
            *error = text;
        }
        return false;
    }
    // Reads a chunk header at pos if it fits before end.
    bool header(std::uint64_t pos, std::uint64_t end, RiffChunk& chunk)
    {
        return readRiffChunk(*m_src, pos, end, chunk);
    }
    bool walkRiff(std::uint64_t begin, std::uint64_t end, bool first, std::string* error);
    bool parseHdrl(std::uint64_t begin, std::uint64_t end, std::string* error);
    bool parseStrl(std::uint64_t begin, std::uint64_t end, std::string* error);
    // Only the streams a conversion reads are indexed: the first video and
    // the first audio stream.
    bool interesting(int number) const
    {
        return number >= 0 && (number == m_firstVideo || number == m_firstAudio);
    }
    void addChunk(StreamData& s, std::uint64_t dataOffset, std::uint32_t size)
    {
        if (s.chunks.size() >= kMaxIndexEntries || m_entries >= m_entryBudget) {
            return;
        }
        ++m_entries;
        ChunkEntry e;
        e.offset = dataOffset;
        e.size = size;
        e.present = dataOffset <= m_fileSize && size <= m_fileSize - dataOffset;
        s.chunks.push_back(e);
    }
    void clearChunks()
    {
        for (auto& s : m_streams) {
            s.chunks = {};
        }
        m_entries = 0;
        m_stdIndexesRead = {};
    }
    bool indexFromOpenDml();
    bool readStdIndex(StreamData& s, std::uint64_t dataOffset, std::uint32_t dataSize);
    bool indexFromIdx1();
    void indexFromScan();
    void scanList(std::uint64_t begin, std::uint64_t end, int depth);
    void finishStreams();

    std::shared_ptr<AviByteSource> m_src;
    std::uint64_t m_fileSize;
    bool m_haveHdrl = false;
    bool m_haveAvih = false;
    std::uint8_t m_avih[56] = {};
    std::vector<StreamData> m_streams;
    std::vector<MoviList> m_movis;
    std::uint64_t m_idx1Offset = 0;
    std::uint32_t m_idx1Size = 0;
    bool m_idx1Whole = false;
    int m_firstVideo = -1;
    int m_firstAudio = -1;
    std::uint64_t m_entryBudget; // index entries the file's size can hold
    std::uint64_t m_entries = 0; // kept so far, all streams together
    // Data offsets of the standard index chunks read so far, sorted: each is
    // read once, however many super-index entries name it.
    std::vector<std::uint64_t> m_stdIndexesRead;
};

bool Reader::walkRiff(std::uint64_t begin, std::uint64_t end, bool first, std::string* error)
{
    std::uint64_t pos = begin;
    bool haveMovi = false;
    RiffChunk c;
    while (header(pos, end, c)) {
        if (c.id == kFccList && c.listType == kFccHdrl && first && !m_haveHdrl) {
            m_haveHdrl = true;
            if (!parseHdrl(c.dataBegin + 4, c.dataEnd, error)) {
                return false;
            }
        } else if (c.id == kFccList && c.listType == kFccMovi && !haveMovi) {
            haveMovi = true;
            MoviList m;
            m.listStart = pos;
            m.begin = c.dataBegin + 4;
            // A writer that died before patching the list's size leaves 0 (or
            // garbage) there: the chunks then run to the end of the RIFF.
            m.end = (c.size < 4 || !c.whole) ? end : c.dataEnd;
            m_movis.push_back(m);
            if (!c.whole || c.size < 4) {
                break;
            }
        } else if (c.id == kFccIdx1 && first) {
            m_idx1Offset = c.dataBegin;
            m_idx1Size = c.size;
            m_idx1Whole = c.whole;
        }
        if (!c.whole) {
            break;
        }
        pos = c.next;
    }
    return true;
}

bool Reader::parseHdrl(std::uint64_t begin, std::uint64_t end, std::string* error)
{
    RiffChunk c;
    for (std::uint64_t pos = begin; header(pos, end, c) && c.whole; pos = c.next) {
        if (c.id == kFccAvih && !m_haveAvih) {
            const std::uint32_t n = std::min<std::uint32_t>(c.size, sizeof m_avih);
            if (!m_src->readAt(c.dataBegin, m_avih, n)) {
                return fail(error, "cannot read the main AVI header");
            }
            m_haveAvih = true;
        } else if (c.id == kFccList && c.listType == kFccStrl && m_streams.size() < kMaxStreams) {
            if (!parseStrl(c.dataBegin + 4, c.dataEnd, error)) {
                return false;
            }
        }
    }
    return true;
}

bool Reader::parseStrl(std::uint64_t begin, std::uint64_t end, std::string* error)
{
    StreamData s;
    s.number = int(m_streams.size());
    bool haveStrh = false;
    RiffChunk c;
    for (std::uint64_t pos = begin; header(pos, end, c) && c.whole; pos = c.next) {
        if (c.id == kFccStrh && !haveStrh) {
            std::uint8_t h[48] = {};
            if (!m_src->readAt(c.dataBegin, h, std::min<std::uint32_t>(c.size, sizeof h))) {
                return fail(error, "cannot read a stream header");
            }
            haveStrh = true;
            s.info.fccType = le32(h + 0);
            s.info.fccHandler = le32(h + 4);
            s.info.flags = le32(h + 8);
            s.info.scale = le32(h + 20);
            s.info.rate = le32(h + 24);
            s.info.start = le32(h + 28);
            s.info.length = le32(h + 32);
            s.info.suggestedBufferSize = le32(h + 36);
            s.info.quality = le32(h + 40);
            s.info.sampleSize = le32(h + 44);
        } else if (c.id == kFccStrf && s.format.empty()) {
            if (c.size > kMaxFormatBytes) {
                return fail(error, "stream format of " + std::to_string(c.size) +
                                       " bytes is implausibly large (damaged header)");
            }
            s.format.resize(c.size);
            if (c.size > 0 && !m_src->readAt(c.dataBegin, s.format.data(), c.size)) {
                return fail(error, "cannot read a stream format");
            }
        } else if (c.id == kFccIndx && s.indxOffset == 0) {
            s.indxOffset = c.dataBegin;
            s.indxSize = c.size;
        } else if (c.id == kFccVprp && c.size >= 24 && s.frameAspect == 0) {
            // The video properties' dwFrameAspectRatio, after five fields.
            std::uint8_t aspect[4] = {};
            if (m_src->readAt(c.dataBegin + 20, aspect, sizeof aspect))
                s.frameAspect = le32(aspect);
        }
    }
    m_streams.push_back(std::move(s));
    return true;
}

// Reads an AVISTDINDEX (an ix## chunk, or an indx chunk holding chunk entries)
// whose data starts at dataOffset.
bool Reader::readStdIndex(StreamData& s, std::uint64_t dataOffset, std::uint32_t dataSize)
{
    std::uint8_t h[24];
    if (dataSize < sizeof h || !m_src->readAt(dataOffset, h, sizeof h)) {
        return false;
    }
    const unsigned longsPerEntry = le16(h + 0);
    const unsigned indexType = h[3];
    const std::uint32_t inUse = le32(h + 4);
    const std::uint64_t base = le64(h + 12);
    if (indexType != 1 || longsPerEntry < 2 || longsPerEntry > 16) {
        return false;
    }
    const std::uint32_t entryBytes = 4 * longsPerEntry;
    if (inUse > (dataSize - sizeof h) / entryBytes) {
        return false;
    }
    std::vector<std::uint8_t> block;
    constexpr std::uint32_t kPerRead = 4096;
    for (std::uint32_t done = 0; done < inUse;) {
        const std::uint32_t n = std::min(kPerRead, inUse - done);
        block.resize(std::size_t(n) * entryBytes);
        if (!m_src->readAt(dataOffset + sizeof h + std::uint64_t(done) * entryBytes, block.data(),
                           block.size())) {
            return false;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t* e = block.data() + std::size_t(i) * entryBytes;
            const std::uint64_t offset = base + le32(e);
            // Bit 31 marks a non-key frame; every frame of ours is a key frame.
            const std::uint32_t size = le32(e + 4) & 0x7fffffffu;
            if (offset < 8 || offset < base) {
                return false;
            }
            addChunk(s, offset, size);
        }
        done += n;
    }
    return true;
}

bool Reader::indexFromOpenDml()
{
    bool any = false;
    for (auto& s : m_streams) {
        if (!interesting(s.number)) {
            continue;
        }
        if (s.indxOffset == 0) {
            return false;
        }
        std::uint8_t h[24];
        if (s.indxSize < sizeof h || !m_src->readAt(s.indxOffset, h, sizeof h)) {
            return false;
        }
        const unsigned longsPerEntry = le16(h + 0);
        const unsigned indexType = h[3];
        const std::uint32_t inUse = le32(h + 4);
        if (indexType == 1) {
            if (!readStdIndex(s, s.indxOffset, s.indxSize)) {
                return false;
            }
            any = true;
            continue;
        }
        if (indexType != 0 || longsPerEntry != 4 || inUse > (s.indxSize - sizeof h) / 16) {
            return false;
        }
        // The standard index chunks in the super index's order; a chunk named
        // again (by this stream's super index or an earlier one) is skipped.
        std::vector<std::uint64_t> slots;
        slots.reserve(inUse);
        for (std::uint32_t i = 0; i < inUse; ++i) {
            std::uint8_t e[16];
            if (!m_src->readAt(s.indxOffset + sizeof h + 16ull * i, e, sizeof e)) {
                return false;
            }
            if (const std::uint64_t at = le64(e); at != 0) { // 0: an unused slot
                slots.push_back(at);
            }
        }
        std::vector<std::uint64_t> distinct = slots;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        std::vector<bool> read(distinct.size(), false);
        for (const std::uint64_t at : slots) {
            const auto k = std::size_t(std::lower_bound(distinct.begin(), distinct.end(), at) -
                                       distinct.begin());
            if (read[k] ||
                std::binary_search(m_stdIndexesRead.begin(), m_stdIndexesRead.end(), at)) {
                continue;
            }
            read[k] = true;
            RiffChunk ix;
            if (!header(at, m_fileSize, ix) || !ix.whole ||
                !readStdIndex(s, ix.dataBegin, ix.size)) {
                return false;
            }
            if (s.chunks.size() >= kMaxIndexEntries || m_entries >= m_entryBudget) {
                break;
            }
        }
        std::vector<std::uint64_t> merged;
        merged.reserve(m_stdIndexesRead.size() + distinct.size());
        std::set_union(m_stdIndexesRead.begin(), m_stdIndexesRead.end(), distinct.begin(),
                       distinct.end(), std::back_inserter(merged));
        m_stdIndexesRead = std::move(merged);
        any = true;
    }
    return any;
}

bool Reader::indexFromIdx1()
{
    if (m_idx1Offset == 0 || !m_idx1Whole || m_movis.empty()) {
        return false;
    }
    const std::uint32_t count = m_idx1Size / 16;
    // Offsets are relative to the movi list's type field (the usual way) or
    // absolute; a few writers count from the first chunk. The first entries
    // tell which: the chunk header must be found where they point.
    const std::uint64_t movi = m_movis.front().listStart + 8;
    const std::uint64_t bases[] = {movi, 0, movi + 4};
    std::uint64_t base = 0;
    bool found = false;
    std::vector<std::uint8_t> block;
    constexpr std::uint32_t kPerRead = 4096;
    int tried = 0;
    for (std::uint32_t done = 0; done < count && !found && tried < 16;) {
        const std::uint32_t n = std::min(kPerRead, count - done);
        block.resize(std::size_t(n) * 16);
        if (!m_src->readAt(m_idx1Offset + 16ull * done, block.data(), block.size())) {
            return false;
        }
        for (std::uint32_t i = 0; i < n && !found && tried < 16; ++i) {
            const std::uint8_t* e = block.data() + 16 * i;
            const std::uint32_t id = le32(e);
            if (!interesting(chunkStream(id))) {
                continue;
            }
            ++tried;
            for (const std::uint64_t b : bases) {
                std::uint8_t h[8];
                if (m_src->readAt(b + le32(e + 8), h, 8) && le32(h) == id &&
                    le32(h + 4) == le32(e + 12)) {
                    base = b;
                    found = true;
                    break;
                }
            }
        }
        done += n;
    }
    if (!found) {
        return false;
    }
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t n = std::min(kPerRead, count - done);
        block.resize(std::size_t(n) * 16);
        if (!m_src->readAt(m_idx1Offset + 16ull * done, block.data(), block.size())) {
            clearChunks();
            return false;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t* e = block.data() + 16 * i;
            const std::uint32_t id = le32(e);
            const int number = chunkStream(id);
            if (!interesting(number) || isPaletteChange(id)) {
                continue;
            }
            addChunk(m_streams[number], base + le32(e + 8) + 8, le32(e + 12));
        }
        done += n;
    }
    return true;
}

void Reader::scanList(std::uint64_t begin, std::uint64_t end, int depth)
{
    RiffChunk c;
    for (std::uint64_t pos = begin; header(pos, end, c); pos = c.next) {
        if (c.id == kFccList) {
            if (c.listType == kFccRec && depth < 4) {
                scanList(c.dataBegin + 4, std::min(c.dataEnd, end), depth + 1);
            }
        } else {
            const int number = chunkStream(c.id);
            if (interesting(number) && !isPaletteChange(c.id)) {
                addChunk(m_streams[number], c.dataBegin, c.size);
            }
        }
        if (!c.whole) {
            break; // the file (or list) is cut inside this chunk
        }
    }
}

void Reader::indexFromScan()
{
    for (const auto& m : m_movis) {
        scanList(m.begin, m.end, 0);
    }
}

void Reader::finishStreams()
{
    for (auto& s : m_streams) {
        if (s.isVideo()) {
            // Frames past the end of the file are not there at all; a gap in
            // the middle stays a (null) frame so the numbering holds.
            while (!s.chunks.empty() && !s.chunks.back().present) {
                s.chunks.pop_back();
            }
            // A zero-length chunk is a dropped frame: the picture did not
            // change, so it shows the previous frame.
            const ChunkEntry* previous = nullptr;
            for (auto& e : s.chunks) {
                if (e.size == 0 && previous) {
                    e = *previous;
                } else if (e.size != 0) {
                    previous = &e;
                }
            }
            s.info.length = std::uint32_t(s.chunks.size());
        } else if (s.isAudio()) {
            if (s.format.size() >= 14) {
                s.blockAlign = le16(s.format.data() + 12);
            }
            if (s.blockAlign == 0) {
                s.blockAlign =
                    s.info.sampleSize ? std::min<std::uint32_t>(s.info.sampleSize, 65535) : 1;
            }
            // Audio keeps what is there: a cut last chunk gives its whole
            // samples, a chunk outside the file is left out.
            std::vector<ChunkEntry> kept;
            kept.reserve(s.chunks.size());
            for (auto e : s.chunks) {
                if (!e.present) {
                    if (e.offset >= m_fileSize) {
                        continue;
                    }
                    e.size = std::uint32_t(m_fileSize - e.offset);
                }
                if (e.size > 0) {
                    kept.push_back(e);
                }
            }
            s.chunks = std::move(kept);
            s.byteStart.resize(s.chunks.size() + 1);
            std::uint64_t total = 0;
            for (std::size_t k = 0; k < s.chunks.size(); ++k) {
                s.byteStart[k] = total;
                total += s.chunks[k].size;
            }
            s.byteStart[s.chunks.size()] = total;
            s.info.length =
                std::uint32_t(std::min<std::uint64_t>(total / s.blockAlign, 0x7fffffff));
        } else {
            s.chunks.clear();
        }
    }
}

std::unique_ptr<AviFile> Reader::run(std::string* error)
{
    std::uint8_t head[12];
    if (m_fileSize < 12 || !m_src->readAt(0, head, sizeof head)) {
        fail(error, "too short to be an AVI file");
        return nullptr;
    }
    if (le32(head) != kFccRiff || le32(head + 8) != kFccAvi) {
        fail(error, "not an AVI file (no RIFF 'AVI ' header)");
        return nullptr;
    }
    RiffChunk riff;
    readRiffChunk(*m_src, 0, m_fileSize, riff);
    // A RIFF size of 0 comes from a writer that never finished: take the file.
    const std::uint64_t firstEnd = (riff.size < 4 || !riff.whole) ? m_fileSize : riff.dataEnd;
    if (!walkRiff(12, firstEnd, true, error)) {
        return nullptr;
    }
    if (!m_haveHdrl) {
        fail(error, "no AVI header list (hdrl); the file is damaged");
        return nullptr;
    }
    for (const auto& s : m_streams) {
        if (s.isVideo() && m_firstVideo < 0) {
            m_firstVideo = s.number;
        } else if (s.isAudio() && m_firstAudio < 0) {
            m_firstAudio = s.number;
        }
    }
    // OpenDML continuation parts follow the first RIFF.
    if (riff.whole && riff.size >= 4) {
        RiffChunk c;
        for (std::uint64_t pos = riff.next; header(pos, m_fileSize, c); pos = c.next) {
            if (c.id == kFccRiff && c.listType == kFccAvix) {
                walkRiff(c.dataBegin + 4, c.whole ? c.dataEnd : m_fileSize, false, error);
            }
            if (!c.whole) {
                break;
            }
        }
    }

    // The OpenDML index covers every part; idx1 only the first, so with more
    // parts and no OpenDML index the chunks are found by scanning.
    auto file = std::make_unique<File>();
    if (indexFromOpenDml()) {
        file->m_indexSource = AviIndexSource::OpenDml;
    } else {
        clearChunks();
        if (m_movis.size() == 1 && indexFromIdx1()) {
            file->m_indexSource = AviIndexSource::Idx1;
        } else {
            clearChunks();
            indexFromScan();
        }
    }
    finishStreams();

    AviFileInfo& info = file->m_info;
    const std::uint32_t usPerFrame = le32(m_avih + 0);
    info.maxBytesPerSec = le32(m_avih + 4);
    info.flags = le32(m_avih + 12);
    info.suggestedBufferSize = le32(m_avih + 28);
    info.width = le32(m_avih + 32);
    info.height = le32(m_avih + 36);
    if (std::int32_t(info.height) < 0) {
        info.height = std::uint32_t(-std::int64_t(std::int32_t(info.height)));
    }
    info.streams = std::uint32_t(m_streams.size());
    info.scale = 1;
    for (auto& s : m_streams) {
        if (!s.isVideo()) {
            continue;
        }
        // Without a usable rate in the stream header, the main header's frame
        // duration gives it; the scale is never 0 so callers can divide.
        if (s.info.rate == 0 || s.info.scale == 0) {
            s.info.rate = usPerFrame ? 1000000 : 0;
            s.info.scale = usPerFrame ? usPerFrame : 1;
        }
    }
    for (const auto& s : m_streams) {
        if (s.isVideo()) {
            info.rate = s.info.rate;
            info.scale = s.info.scale;
            info.length = s.info.length;
            // The frames decode to the format's size, so that is the size
            // callers must size their pictures by; a main header claiming
            // another size is wrong.
            if (s.format.size() >= 40) {
                const std::int32_t w = std::int32_t(le32(s.format.data() + 4));
                const std::int32_t h = std::int32_t(le32(s.format.data() + 8));
                if (w != 0 && h != 0) {
                    info.width = std::uint32_t(w < 0 ? -std::int64_t(w) : w);
                    info.height = std::uint32_t(h < 0 ? -std::int64_t(h) : h);
                }
            }
            break;
        }
    }
    if (info.rate == 0 && usPerFrame != 0) {
        info.rate = 1000000;
        info.scale = usPerFrame;
    }
    for (auto& s : m_streams) {
        file->m_streams.push_back(std::make_unique<Stream>(m_src, std::move(s)));
    }
    return file;
}

FrameReader::FrameReader(std::shared_ptr<AviByteSource> source,
                         std::shared_ptr<const StreamData> stream)
    : m_source(std::move(source)), m_stream(std::move(stream))
{
    try {
        checkFormat();
    } catch (const std::bad_alloc&) {
        m_decodable = false;
        m_buffer = {};
        m_rowTemp = {};
        m_formatError = "not enough memory for a frame of " + std::to_string(m_width) + "x" +
                        std::to_string(m_height);
    }
}

void FrameReader::checkFormat()
{
    const auto& f = m_stream->format;
    if (f.size() < 40) {
        m_formatError =
            f.empty() ? "the video stream has no format"
                      : "the video format is cut short (" + std::to_string(f.size()) + " bytes)";
        return;
    }
    const std::uint32_t headerSize = le32(f.data());
    const std::int32_t w = std::int32_t(le32(f.data() + 4));
    const std::int32_t h = std::int32_t(le32(f.data() + 8));
    const int bits = le16(f.data() + 14);
    const std::uint32_t compression = le32(f.data() + 16);
    std::uint32_t colours = le32(f.data() + 32);
    if (compression != 0) {
        std::string why;
        m_decoder = VideoDecoder::open(f, m_stream->info.fccHandler, *this, &why);
        if (!m_decoder) {
            m_formatError = "unsupported video compression " + fourCcText(compression) +
                            (why.empty() ? std::string() : " (" + why + ")");
        }
        return;
    }
    if (w <= 0 || h == 0 || h == std::numeric_limits<std::int32_t>::min()) {
        m_formatError = "the video format gives an impossible frame size of " + std::to_string(w) +
                        "x" + std::to_string(h);
        return;
    }
    if (headerSize < 40 || headerSize > f.size()) {
        m_formatError = "the video format's header size (" + std::to_string(headerSize) +
                        ") does not fit its " + std::to_string(f.size()) + " bytes";
        return;
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        m_formatError = "unsupported video bit depth of " + std::to_string(bits) + " bits";
        return;
    }
    m_width = std::uint32_t(w);
    m_height = std::uint32_t(h < 0 ? -std::int64_t(h) : h);
    m_topDown = h < 0;
    m_stride = dibStride(m_width, bits);
    m_packedRow = (std::uint64_t(m_width) * std::uint64_t(bits) + 7) / 8;
    const std::uint64_t imageBytes = m_stride * m_height;
    // A frame larger than the file cannot be in it; nothing is allocated for it.
    if (imageBytes > kMaxFrameBytes || imageBytes > m_source->size()) {
        m_formatError =
            "a frame of " + std::to_string(m_width) + "x" + std::to_string(m_height) + " at " +
            std::to_string(bits) + " bits (" + std::to_string(imageBytes) + " bytes) is " +
            (imageBytes > kMaxFrameBytes ? "larger than 4095x4095" : "larger than the whole file");
        return;
    }
    std::uint32_t paletteEntries = 0;
    if (bits <= 8) {
        const std::uint32_t full = 1u << bits;
        paletteEntries = (colours == 0 || colours > full) ? full : colours;
    }
    m_pixelsAt = 40 + 4 * std::size_t(paletteEntries);
    m_buffer.assign(m_pixelsAt + imageBytes, 0);
    m_rowTemp.resize(m_stride);

    std::uint8_t* out = m_buffer.data();
    putLe32(out + 0, 40);
    putLe32(out + 4, m_width);
    putLe32(out + 8, m_height);
    putLe16(out + 12, 1);
    putLe16(out + 14, std::uint16_t(bits));
    putLe32(out + 16, 0);
    putLe32(out + 20, std::uint32_t(imageBytes));
    std::memcpy(out + 24, f.data() + 24, 8); // pixels per metre
    putLe32(out + 32, bits <= 8 ? paletteEntries : 0);
    putLe32(out + 36, std::min(le32(f.data() + 36), paletteEntries));
    // Palette entries the format does not hold stay black.
    const std::size_t stored = std::min<std::size_t>(paletteEntries, (f.size() - headerSize) / 4);
    if (stored > 0) {
        std::memcpy(out + 40, f.data() + headerSize, 4 * stored);
    }
    m_decodable = true;
}

bool FrameReader::chunkOk(std::int64_t index, const ChunkEntry& e)
{
    const std::string frame = "frame " + std::to_string(index);
    if (!e.present) {
        m_error = frame + ": the index places it outside the file (" + std::to_string(e.size) +
                  " bytes at byte " + std::to_string(e.offset) + " of a " +
                  std::to_string(m_source->size()) + "-byte file)";
        return false;
    }
    if (e.size == 0) {
        m_error = frame + " is empty and has no earlier frame to repeat";
        return false;
    }
    std::uint8_t h[8];
    if (!m_source->readAt(e.offset - 8, h, sizeof h) || chunkStream(le32(h)) != m_stream->number ||
        le32(h + 4) != e.size) {
        m_error = frame + ": the index points at byte " + std::to_string(e.offset - 8) +
                  ", where no chunk of video stream " + std::to_string(m_stream->number) +
                  " with its size lies";
        return false;
    }
    return true;
}

bool FrameReader::readCodedFrame(std::int64_t index, std::vector<std::uint8_t>& data)
{
    if (index < 0 || std::uint64_t(index) >= m_stream->chunks.size()) {
        return false;
    }
    const ChunkEntry& e = m_stream->chunks[std::size_t(index)];
    if (!chunkOk(index, e)) {
        return false;
    }
    data.resize(e.size);
    return m_source->readAt(e.offset, data.data(), e.size);
}

bool FrameReader::repeatsPrevious(std::int64_t index) const
{
    return index > 0 && std::uint64_t(index) < m_stream->chunks.size() &&
           m_stream->chunks[std::size_t(index)].offset ==
               m_stream->chunks[std::size_t(index - 1)].offset;
}

bool FrameReader::readPixels(std::int64_t index, const ChunkEntry& e)
{
    if (!chunkOk(index, e)) {
        return false;
    }
    const std::string frame = "frame " + std::to_string(index);
    std::uint8_t* pixels = m_buffer.data() + m_pixelsAt;
    const std::uint64_t imageBytes = m_stride * m_height;
    if (e.size >= imageBytes) {
        // Some writers pad chunks; only the image is read.
        if (!m_source->readAt(e.offset, pixels, imageBytes)) {
            m_error = frame + " cannot be read from the file";
            return false;
        }
    } else if (e.size == m_packedRow * m_height) {
        // Rows stored without their 4-byte padding: read them, then spread
        // them out from the last row back so no row is overwritten early.
        if (!m_source->readAt(e.offset, pixels, e.size)) {
            m_error = frame + " cannot be read from the file";
            return false;
        }
        for (std::uint64_t r = m_height; r-- > 0;) {
            std::memmove(pixels + r * m_stride, pixels + r * m_packedRow, m_packedRow);
            std::memset(pixels + r * m_stride + m_packedRow, 0, m_stride - m_packedRow);
        }
    } else {
        m_error = frame + " is truncated: its chunk holds " + std::to_string(e.size) +
                  " bytes, the picture needs " + std::to_string(imageBytes);
        return false;
    }
    if (m_topDown) {
        for (std::uint64_t top = 0, bottom = m_height - 1; top < bottom; ++top, --bottom) {
            std::uint8_t* a = pixels + top * m_stride;
            std::uint8_t* b = pixels + bottom * m_stride;
            std::memcpy(m_rowTemp.data(), a, m_stride);
            std::memcpy(a, b, m_stride);
            std::memcpy(b, m_rowTemp.data(), m_stride);
        }
    }
    return true;
}

const SourcePicture* FrameReader::getPicture(std::int64_t index)
{
    m_error.clear();
    if (!deliversPictures())
        return nullptr;
    const SourcePicture* picture = m_decoder->picture(index);
    if (!picture) {
        m_error = m_decoder->lastError();
        if (m_error.empty())
            m_error = "frame " + std::to_string(index) + " cannot be decoded";
        return nullptr;
    }
    m_picture = *picture;
    // The vprp header's display aspect for pictures whose codec leaves
    // their pixels square.
    const std::uint32_t x = m_stream->frameAspect >> 16;
    const std::uint32_t y = m_stream->frameAspect & 0xffff;
    if (x > 0 && y > 0 && m_picture.sampleAspectNum == m_picture.sampleAspectDen) {
        m_picture.sampleAspectNum = int(x) * m_picture.height;
        m_picture.sampleAspectDen = int(y) * m_picture.width;
    }
    return &m_picture;
}

const std::uint8_t* FrameReader::getFrame(std::int64_t index)
{
    m_error.clear();
    if (m_decoder) {
        const std::uint8_t* picture = m_decoder->frame(index);
        if (picture) {
            m_error.clear(); // a damaged chunk the decoder stepped over is not this frame
        } else if (m_error.empty()) {
            m_error = m_decoder->lastError();
            if (m_error.empty())
                m_error = "frame " + std::to_string(index) + " cannot be decoded";
        }
        return picture;
    }
    if (!m_decodable) {
        return nullptr;
    }
    if (index < 0 || std::uint64_t(index) >= m_stream->chunks.size()) {
        m_error = "frame " + std::to_string(index) + " is not in the stream, which holds " +
                  std::to_string(m_stream->chunks.size()) + " frames";
        return nullptr;
    }
    const ChunkEntry& e = m_stream->chunks[std::size_t(index)];
    if (m_cachedOffset != 0 && m_cachedOffset == e.offset) {
        return m_buffer.data(); // a repeated frame (or a dropped one)
    }
    m_cachedOffset = 0;
    if (!readPixels(index, e)) {
        return nullptr;
    }
    m_cachedOffset = e.offset;
    return m_buffer.data();
}

bool Stream::chunkHeaderOk(std::size_t k)
{
    if (m_verifiedChunk == k) {
        return true;
    }
    const ChunkEntry& e = m_data.chunks[k];
    std::uint8_t h[8];
    if (e.offset < 8 || !m_source->readAt(e.offset - 8, h, sizeof h) ||
        chunkStream(le32(h)) != m_data.number) {
        return false;
    }
    // A chunk cut by the end of the file was shortened in the index.
    if (le32(h + 4) != e.size && !(e.offset + e.size == m_source->size() && le32(h + 4) > e.size)) {
        return false;
    }
    m_verifiedChunk = k;
    return true;
}

int Stream::read(std::int64_t firstSample, std::int32_t count, void* buffer,
                 std::int32_t bufferSize, std::int32_t* bytesRead, std::int32_t* samplesRead)
{
    m_error.clear();
    if (bytesRead) {
        *bytesRead = 0;
    }
    if (samplesRead) {
        *samplesRead = 0;
    }
    if (!m_data.isAudio() || firstSample < 0 || count < 0 || bufferSize < 0) {
        m_error = "not an audio stream, or a negative position or size";
        return -1;
    }
    const std::uint64_t length = m_data.info.length;
    if (std::uint64_t(firstSample) >= length || count == 0) {
        return 0;
    }
    const std::uint32_t align = m_data.blockAlign;
    std::uint64_t n =
        std::min<std::uint64_t>(std::uint64_t(count), length - std::uint64_t(firstSample));
    if (buffer) {
        n = std::min<std::uint64_t>(n, std::uint64_t(bufferSize) / align);
        if (n == 0) {
            m_error = "a " + std::to_string(bufferSize) +
                      "-byte buffer cannot hold one sample of " + std::to_string(align) +
                      " bytes (the format's block align)";
            return -2;
        }
    }
    if (!buffer) {
        if (bytesRead) {
            *bytesRead = std::int32_t(std::min<std::uint64_t>(n * align, 0x7fffffff));
        }
        if (samplesRead) {
            *samplesRead = std::int32_t(n);
        }
        return 0;
    }
    const std::uint64_t copied = copyData(std::uint64_t(firstSample) * align, n * align,
                                          static_cast<std::uint8_t*>(buffer), true);
    const std::uint64_t samples = copied / align;
    if (bytesRead) {
        *bytesRead = std::int32_t(samples * align);
    }
    if (samplesRead) {
        *samplesRead = std::int32_t(samples);
    }
    return 0;
}

int Stream::readBytes(std::uint64_t firstByte, void* buffer, std::int32_t size,
                      std::int32_t* bytesRead)
{
    *bytesRead = 0;
    if (!m_data.isAudio() || size < 0 || !buffer) {
        return -1;
    }
    const std::uint64_t total = byteLength();
    if (firstByte >= total) {
        return 0;
    }
    const std::uint64_t want = std::min<std::uint64_t>(std::uint64_t(size), total - firstByte);
    *bytesRead = std::int32_t(copyData(firstByte, want, static_cast<std::uint8_t*>(buffer), false));
    return 0;
}

std::uint64_t Stream::copyData(std::uint64_t pos, std::uint64_t want, std::uint8_t* out,
                               bool recordReason)
{
    auto it = std::upper_bound(m_data.byteStart.begin(), m_data.byteStart.end(), pos);
    std::size_t k = std::size_t(it - m_data.byteStart.begin()) - 1;
    std::uint64_t copied = 0;
    while (copied < want && k < m_data.chunks.size()) {
        const ChunkEntry& e = m_data.chunks[k];
        const std::uint64_t within = pos - m_data.byteStart[k];
        const std::uint64_t take = std::min<std::uint64_t>(e.size - within, want - copied);
        // A damaged chunk ends the read: the caller sees a short read.
        if (!chunkHeaderOk(k)) {
            if (recordReason)
                m_error = "the index points at byte " + std::to_string(e.offset - 8) +
                          ", where no chunk of audio stream " + std::to_string(m_data.number) +
                          " with its size lies";
            break;
        }
        if (!m_source->readAt(e.offset + within, out + copied, take)) {
            if (recordReason)
                m_error = "audio cannot be read from byte " + std::to_string(e.offset + within);
            break;
        }
        copied += take;
        pos += take;
        ++k;
    }
    return copied;
}

std::unique_ptr<AviFrameReader> Stream::openFrameReader()
{
    if (!m_data.isVideo()) {
        return nullptr;
    }
    try {
        return std::make_unique<FrameReader>(m_source, m_shared);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

MediaFacts File::facts() const
{
    MediaFacts f;
    for (const auto& stream : m_streams) {
        if (stream->info().fccType != kStreamTypeVideo)
            continue;
        const std::uint32_t aspect = stream->frameAspect();
        if ((aspect >> 16) > 0 && (aspect & 0xffff) > 0) {
            f.aspectNumerator = int(aspect >> 16);
            f.aspectDenominator = int(aspect & 0xffff);
        }
        break;
    }
    return f;
}

} // namespace

int AviStream::readFormat(void* buffer, std::int32_t* size) const
{
    if (!size) {
        return -1;
    }
    const auto& f = format();
    if (f.empty()) {
        *size = 0;
        return -1;
    }
    if (buffer && *size > 0) {
        std::memcpy(buffer, f.data(), std::min<std::size_t>(std::size_t(*size), f.size()));
    }
    *size = std::int32_t(f.size());
    return 0;
}

AviIndexSource indexSourceOf(const AviFile& file)
{
    const auto* f = dynamic_cast<const File*>(&file);
    return f ? f->m_indexSource : AviIndexSource::Scan;
}

std::unique_ptr<AviFile> openAvi(std::unique_ptr<AviByteSource> source, std::string* error)
{
    // Everything the reader allocates is bounded by the file's size; a file
    // that still does not fit in memory is refused like a damaged one.
    try {
        Reader reader{std::shared_ptr<AviByteSource>(std::move(source))};
        return reader.run(error);
    } catch (const std::bad_alloc&) {
        if (error) {
            *error = "not enough memory to read the file's headers and index";
        }
        return nullptr;
    }
}

std::unique_ptr<AviFile> AviFile::open(const std::string& path, std::string* error)
{
    // By content: RIFF files are ours to read; everything else goes to
    // libavformat, and what it does not recognise either is refused in the
    // AVI reader's words.
    std::string codecProblem;
    if (!hasRiffSignature(path)) {
        std::string why;
        if (auto other = openLibavFile(path, &why))
            return other;
        // Without the codec plug-in no other container is read: say so.
        if (!codecLibrary(&codecProblem))
            codecProblem = "; other containers cannot be read: " + codecProblem;
    }
    auto source = openAviFileSource(path, error);
    if (!source) {
        return nullptr;
    }
    std::string why;
    auto file = openAvi(std::move(source), &why);
    if (!file && error) {
        *error = path + ": " + why + codecProblem;
    }
    return file;
}

} // namespace kestrel
