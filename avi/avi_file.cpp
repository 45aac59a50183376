// SPDX-License-Identifier: GPL-2.0-or-later
// The AVI reader. Open walks the RIFF structure once, keeps the headers and
// builds a compact per-stream chunk index (from the OpenDML indexes, from idx1
// or from a scan of the movi lists); frames and audio are then read chunk by
// chunk straight from the file. Every size and offset taken from the file is
// checked against the file's real length before it is used.
#include "avi/avi_file.h"

#include "avi/avi_riff.h"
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
std::string FourCCText(std::uint32_t fcc)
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

    bool IsVideo() const { return info.fccType == kStreamTypeVideo; }
    bool IsAudio() const { return info.fccType == kStreamTypeAudio; }
};

struct MoviList {
    std::uint64_t listStart = 0; // position of the LIST header
    std::uint64_t begin = 0;     // first chunk
    std::uint64_t end = 0;
};

// The stream number of a data chunk id ("00db", "01wb"), or -1.
int ChunkStream(std::uint32_t id)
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

bool IsPaletteChange(std::uint32_t id)
{
    return ((id >> 16) & 0xff) == 'p' && ((id >> 24) & 0xff) == 'c';
}

// Bytes per row of a DIB, rounded up to 4.
std::uint64_t DibStride(std::int64_t width, int bits)
{
    return ((std::uint64_t(width) * std::uint64_t(bits) + 31) / 32) * 4;
}

class FrameReader : public AviFrameReader, private CodedFrameSource {
public:
    FrameReader(std::shared_ptr<AviByteSource> source, std::shared_ptr<const StreamData> stream);
    const std::uint8_t* GetFrame(std::int64_t index) override;
    std::string LastError() const override
    {
        return decodable_ || decoder_ ? error_ : formatError_;
    }

private:
    void CheckFormat();
    bool ReadPixels(std::int64_t index, const ChunkEntry& entry);
    bool ChunkOk(std::int64_t index, const ChunkEntry& e);
    // The coded frames of a compressed stream, for its decoder.
    std::int64_t codedFrameCount() const override { return std::int64_t(stream_->chunks.size()); }
    bool readCodedFrame(std::int64_t index, std::vector<std::uint8_t>& data) override;
    bool repeatsPrevious(std::int64_t index) const override;

    std::shared_ptr<AviByteSource> source_;
    std::shared_ptr<const StreamData> stream_;
    bool decodable_ = false;
    bool topDown_ = false;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint64_t stride_ = 0;
    std::uint64_t packedRow_ = 0; // row bytes without the 4-byte padding
    std::size_t pixelsAt_ = 0;    // offset of the rows in buffer_
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> rowTemp_;
    std::uint64_t cachedOffset_ = 0;        // chunk whose pixels buffer_ holds, 0 = none
    std::string formatError_;               // why the stream cannot be decoded at all
    std::string error_;                     // why the last frame asked for was not served
    std::unique_ptr<VideoDecoder> decoder_; // compressed streams only
};

class Stream : public AviStream {
public:
    Stream(std::shared_ptr<AviByteSource> source, StreamData data)
        : source_(std::move(source)), shared_(std::make_shared<StreamData>(std::move(data))),
          data_(*shared_)
    {
    }
    const AviStreamInfo& Info() const override { return data_.info; }
    const std::vector<std::uint8_t>& Format() const override { return data_.format; }
    int Read(std::int64_t firstSample, std::int32_t count, void* buffer, std::int32_t bufferSize,
             std::int32_t* bytesRead, std::int32_t* samplesRead) override;
    std::uint64_t ByteLength() const override
    {
        return data_.byteStart.empty() ? 0 : data_.byteStart.back();
    }
    int ReadBytes(std::uint64_t firstByte, void* buffer, std::int32_t size,
                  std::int32_t* bytesRead) override;
    std::unique_ptr<AviFrameReader> OpenFrameReader() override;
    std::string LastError() const override { return error_; }

private:
    bool ChunkHeaderOk(std::size_t k);
    // Copies up to want bytes of the stream's data from byte pos on, chunk
    // by chunk, and returns how many were copied; a damaged or unreadable
    // chunk ends the copy (its reason kept when recordReason is set).
    std::uint64_t CopyData(std::uint64_t pos, std::uint64_t want, std::uint8_t* out,
                           bool recordReason);

    std::shared_ptr<AviByteSource> source_;
    // Shared with the frame readers, which may outlive the file.
    std::shared_ptr<const StreamData> shared_;
    const StreamData& data_;
    std::size_t verifiedChunk_ = std::numeric_limits<std::size_t>::max();
    std::string error_;
};

class File : public AviFile {
public:
    const AviFileInfo& Info() const override { return info_; }
    AviStream* GetStream(std::uint32_t type, int index) override
    {
        for (auto& s : streams_) {
            if (s->Info().fccType == type && index-- == 0) {
                return s.get();
            }
        }
        return nullptr;
    }

    AviFileInfo info_;
    std::vector<std::unique_ptr<Stream>> streams_;
    AviIndexSource indexSource_ = AviIndexSource::Scan;
};

// Builds a File from the byte source.
class Reader {
public:
    Reader(std::shared_ptr<AviByteSource> source)
        : src_(std::move(source)), fileSize_(src_->Size()),
          entryBudget_(fileSize_ / kMinFileBytesPerEntry)
    {
    }
    std::unique_ptr<AviFile> Run(std::string* error);

private:
    bool Fail(std::string* error, const std::string& text)
    {
        if (error) {
            *error = text;
        }
        return false;
    }
    // Reads a chunk header at pos if it fits before end.
    bool Header(std::uint64_t pos, std::uint64_t end, RiffChunk& chunk)
    {
        return ReadRiffChunk(*src_, pos, end, chunk);
    }
    bool WalkRiff(std::uint64_t begin, std::uint64_t end, bool first, std::string* error);
    bool ParseHdrl(std::uint64_t begin, std::uint64_t end, std::string* error);
    bool ParseStrl(std::uint64_t begin, std::uint64_t end, std::string* error);
    // Only the streams a conversion reads are indexed: the first video and
    // the first audio stream.
    bool Interesting(int number) const
    {
        return number >= 0 && (number == firstVideo_ || number == firstAudio_);
    }
    void AddChunk(StreamData& s, std::uint64_t dataOffset, std::uint32_t size)
    {
        if (s.chunks.size() >= kMaxIndexEntries || entries_ >= entryBudget_) {
            return;
        }
        ++entries_;
        ChunkEntry e;
        e.offset = dataOffset;
        e.size = size;
        e.present = dataOffset <= fileSize_ && size <= fileSize_ - dataOffset;
        s.chunks.push_back(e);
    }
    void ClearChunks()
    {
        for (auto& s : streams_) {
            s.chunks = {};
        }
        entries_ = 0;
        stdIndexesRead_ = {};
    }
    bool IndexFromOpenDml();
    bool ReadStdIndex(StreamData& s, std::uint64_t dataOffset, std::uint32_t dataSize);
    bool IndexFromIdx1();
    void IndexFromScan();
    void ScanList(std::uint64_t begin, std::uint64_t end, int depth);
    void FinishStreams();

    std::shared_ptr<AviByteSource> src_;
    std::uint64_t fileSize_;
    bool haveHdrl_ = false;
    bool haveAvih_ = false;
    std::uint8_t avih_[56] = {};
    std::vector<StreamData> streams_;
    std::vector<MoviList> movis_;
    std::uint64_t idx1Offset_ = 0;
    std::uint32_t idx1Size_ = 0;
    bool idx1Whole_ = false;
    int firstVideo_ = -1;
    int firstAudio_ = -1;
    std::uint64_t entryBudget_; // index entries the file's size can hold
    std::uint64_t entries_ = 0; // kept so far, all streams together
    // Data offsets of the standard index chunks read so far, sorted: each is
    // read once, however many super-index entries name it.
    std::vector<std::uint64_t> stdIndexesRead_;
};

bool Reader::WalkRiff(std::uint64_t begin, std::uint64_t end, bool first, std::string* error)
{
    std::uint64_t pos = begin;
    bool haveMovi = false;
    RiffChunk c;
    while (Header(pos, end, c)) {
        if (c.id == kFccList && c.listType == kFccHdrl && first && !haveHdrl_) {
            haveHdrl_ = true;
            if (!ParseHdrl(c.dataBegin + 4, c.dataEnd, error)) {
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
            movis_.push_back(m);
            if (!c.whole || c.size < 4) {
                break;
            }
        } else if (c.id == kFccIdx1 && first) {
            idx1Offset_ = c.dataBegin;
            idx1Size_ = c.size;
            idx1Whole_ = c.whole;
        }
        if (!c.whole) {
            break;
        }
        pos = c.next;
    }
    return true;
}

bool Reader::ParseHdrl(std::uint64_t begin, std::uint64_t end, std::string* error)
{
    RiffChunk c;
    for (std::uint64_t pos = begin; Header(pos, end, c) && c.whole; pos = c.next) {
        if (c.id == kFccAvih && !haveAvih_) {
            const std::uint32_t n = std::min<std::uint32_t>(c.size, sizeof avih_);
            if (!src_->ReadAt(c.dataBegin, avih_, n)) {
                return Fail(error, "cannot read the main AVI header");
            }
            haveAvih_ = true;
        } else if (c.id == kFccList && c.listType == kFccStrl && streams_.size() < kMaxStreams) {
            if (!ParseStrl(c.dataBegin + 4, c.dataEnd, error)) {
                return false;
            }
        }
    }
    return true;
}

bool Reader::ParseStrl(std::uint64_t begin, std::uint64_t end, std::string* error)
{
    StreamData s;
    s.number = int(streams_.size());
    bool haveStrh = false;
    RiffChunk c;
    for (std::uint64_t pos = begin; Header(pos, end, c) && c.whole; pos = c.next) {
        if (c.id == kFccStrh && !haveStrh) {
            std::uint8_t h[48] = {};
            if (!src_->ReadAt(c.dataBegin, h, std::min<std::uint32_t>(c.size, sizeof h))) {
                return Fail(error, "cannot read a stream header");
            }
            haveStrh = true;
            s.info.fccType = Le32(h + 0);
            s.info.fccHandler = Le32(h + 4);
            s.info.flags = Le32(h + 8);
            s.info.scale = Le32(h + 20);
            s.info.rate = Le32(h + 24);
            s.info.start = Le32(h + 28);
            s.info.length = Le32(h + 32);
            s.info.suggestedBufferSize = Le32(h + 36);
            s.info.quality = Le32(h + 40);
            s.info.sampleSize = Le32(h + 44);
        } else if (c.id == kFccStrf && s.format.empty()) {
            if (c.size > kMaxFormatBytes) {
                return Fail(error, "stream format of " + std::to_string(c.size) +
                                       " bytes is implausibly large (damaged header)");
            }
            s.format.resize(c.size);
            if (c.size > 0 && !src_->ReadAt(c.dataBegin, s.format.data(), c.size)) {
                return Fail(error, "cannot read a stream format");
            }
        } else if (c.id == kFccIndx && s.indxOffset == 0) {
            s.indxOffset = c.dataBegin;
            s.indxSize = c.size;
        }
    }
    streams_.push_back(std::move(s));
    return true;
}

// Reads an AVISTDINDEX (an ix## chunk, or an indx chunk holding chunk entries)
// whose data starts at dataOffset.
bool Reader::ReadStdIndex(StreamData& s, std::uint64_t dataOffset, std::uint32_t dataSize)
{
    std::uint8_t h[24];
    if (dataSize < sizeof h || !src_->ReadAt(dataOffset, h, sizeof h)) {
        return false;
    }
    const unsigned longsPerEntry = Le16(h + 0);
    const unsigned indexType = h[3];
    const std::uint32_t inUse = Le32(h + 4);
    const std::uint64_t base = Le64(h + 12);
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
        if (!src_->ReadAt(dataOffset + sizeof h + std::uint64_t(done) * entryBytes, block.data(),
                          block.size())) {
            return false;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t* e = block.data() + std::size_t(i) * entryBytes;
            const std::uint64_t offset = base + Le32(e);
            // Bit 31 marks a non-key frame; every frame of ours is a key frame.
            const std::uint32_t size = Le32(e + 4) & 0x7fffffffu;
            if (offset < 8 || offset < base) {
                return false;
            }
            AddChunk(s, offset, size);
        }
        done += n;
    }
    return true;
}

bool Reader::IndexFromOpenDml()
{
    bool any = false;
    for (auto& s : streams_) {
        if (!Interesting(s.number)) {
            continue;
        }
        if (s.indxOffset == 0) {
            return false;
        }
        std::uint8_t h[24];
        if (s.indxSize < sizeof h || !src_->ReadAt(s.indxOffset, h, sizeof h)) {
            return false;
        }
        const unsigned longsPerEntry = Le16(h + 0);
        const unsigned indexType = h[3];
        const std::uint32_t inUse = Le32(h + 4);
        if (indexType == 1) {
            if (!ReadStdIndex(s, s.indxOffset, s.indxSize)) {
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
            if (!src_->ReadAt(s.indxOffset + sizeof h + 16ull * i, e, sizeof e)) {
                return false;
            }
            if (const std::uint64_t at = Le64(e); at != 0) { // 0: an unused slot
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
            if (read[k] || std::binary_search(stdIndexesRead_.begin(), stdIndexesRead_.end(), at)) {
                continue;
            }
            read[k] = true;
            RiffChunk ix;
            if (!Header(at, fileSize_, ix) || !ix.whole ||
                !ReadStdIndex(s, ix.dataBegin, ix.size)) {
                return false;
            }
            if (s.chunks.size() >= kMaxIndexEntries || entries_ >= entryBudget_) {
                break;
            }
        }
        std::vector<std::uint64_t> merged;
        merged.reserve(stdIndexesRead_.size() + distinct.size());
        std::set_union(stdIndexesRead_.begin(), stdIndexesRead_.end(), distinct.begin(),
                       distinct.end(), std::back_inserter(merged));
        stdIndexesRead_ = std::move(merged);
        any = true;
    }
    return any;
}

bool Reader::IndexFromIdx1()
{
    if (idx1Offset_ == 0 || !idx1Whole_ || movis_.empty()) {
        return false;
    }
    const std::uint32_t count = idx1Size_ / 16;
    // Offsets are relative to the movi list's type field (the usual way) or
    // absolute; a few writers count from the first chunk. The first entries
    // tell which: the chunk header must be found where they point.
    const std::uint64_t movi = movis_.front().listStart + 8;
    const std::uint64_t bases[] = {movi, 0, movi + 4};
    std::uint64_t base = 0;
    bool found = false;
    std::vector<std::uint8_t> block;
    constexpr std::uint32_t kPerRead = 4096;
    int tried = 0;
    for (std::uint32_t done = 0; done < count && !found && tried < 16;) {
        const std::uint32_t n = std::min(kPerRead, count - done);
        block.resize(std::size_t(n) * 16);
        if (!src_->ReadAt(idx1Offset_ + 16ull * done, block.data(), block.size())) {
            return false;
        }
        for (std::uint32_t i = 0; i < n && !found && tried < 16; ++i) {
            const std::uint8_t* e = block.data() + 16 * i;
            const std::uint32_t id = Le32(e);
            if (!Interesting(ChunkStream(id))) {
                continue;
            }
            ++tried;
            for (const std::uint64_t b : bases) {
                std::uint8_t h[8];
                if (src_->ReadAt(b + Le32(e + 8), h, 8) && Le32(h) == id &&
                    Le32(h + 4) == Le32(e + 12)) {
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
        if (!src_->ReadAt(idx1Offset_ + 16ull * done, block.data(), block.size())) {
            ClearChunks();
            return false;
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t* e = block.data() + 16 * i;
            const std::uint32_t id = Le32(e);
            const int number = ChunkStream(id);
            if (!Interesting(number) || IsPaletteChange(id)) {
                continue;
            }
            AddChunk(streams_[number], base + Le32(e + 8) + 8, Le32(e + 12));
        }
        done += n;
    }
    return true;
}

void Reader::ScanList(std::uint64_t begin, std::uint64_t end, int depth)
{
    RiffChunk c;
    for (std::uint64_t pos = begin; Header(pos, end, c); pos = c.next) {
        if (c.id == kFccList) {
            if (c.listType == kFccRec && depth < 4) {
                ScanList(c.dataBegin + 4, std::min(c.dataEnd, end), depth + 1);
            }
        } else {
            const int number = ChunkStream(c.id);
            if (Interesting(number) && !IsPaletteChange(c.id)) {
                AddChunk(streams_[number], c.dataBegin, c.size);
            }
        }
        if (!c.whole) {
            break; // the file (or list) is cut inside this chunk
        }
    }
}

void Reader::IndexFromScan()
{
    for (const auto& m : movis_) {
        ScanList(m.begin, m.end, 0);
    }
}

void Reader::FinishStreams()
{
    for (auto& s : streams_) {
        if (s.IsVideo()) {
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
        } else if (s.IsAudio()) {
            if (s.format.size() >= 14) {
                s.blockAlign = Le16(s.format.data() + 12);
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
                    if (e.offset >= fileSize_) {
                        continue;
                    }
                    e.size = std::uint32_t(fileSize_ - e.offset);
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

std::unique_ptr<AviFile> Reader::Run(std::string* error)
{
    std::uint8_t head[12];
    if (fileSize_ < 12 || !src_->ReadAt(0, head, sizeof head)) {
        Fail(error, "too short to be an AVI file");
        return nullptr;
    }
    if (Le32(head) != kFccRiff || Le32(head + 8) != kFccAvi) {
        Fail(error, "not an AVI file (no RIFF 'AVI ' header)");
        return nullptr;
    }
    RiffChunk riff;
    ReadRiffChunk(*src_, 0, fileSize_, riff);
    // A RIFF size of 0 comes from a writer that never finished: take the file.
    const std::uint64_t firstEnd = (riff.size < 4 || !riff.whole) ? fileSize_ : riff.dataEnd;
    if (!WalkRiff(12, firstEnd, true, error)) {
        return nullptr;
    }
    if (!haveHdrl_) {
        Fail(error, "no AVI header list (hdrl); the file is damaged");
        return nullptr;
    }
    for (const auto& s : streams_) {
        if (s.IsVideo() && firstVideo_ < 0) {
            firstVideo_ = s.number;
        } else if (s.IsAudio() && firstAudio_ < 0) {
            firstAudio_ = s.number;
        }
    }
    // OpenDML continuation parts follow the first RIFF.
    if (riff.whole && riff.size >= 4) {
        RiffChunk c;
        for (std::uint64_t pos = riff.next; Header(pos, fileSize_, c); pos = c.next) {
            if (c.id == kFccRiff && c.listType == kFccAvix) {
                WalkRiff(c.dataBegin + 4, c.whole ? c.dataEnd : fileSize_, false, error);
            }
            if (!c.whole) {
                break;
            }
        }
    }

    // The OpenDML index covers every part; idx1 only the first, so with more
    // parts and no OpenDML index the chunks are found by scanning.
    auto file = std::make_unique<File>();
    if (IndexFromOpenDml()) {
        file->indexSource_ = AviIndexSource::OpenDml;
    } else {
        ClearChunks();
        if (movis_.size() == 1 && IndexFromIdx1()) {
            file->indexSource_ = AviIndexSource::Idx1;
        } else {
            ClearChunks();
            IndexFromScan();
        }
    }
    FinishStreams();

    AviFileInfo& info = file->info_;
    const std::uint32_t usPerFrame = Le32(avih_ + 0);
    info.maxBytesPerSec = Le32(avih_ + 4);
    info.flags = Le32(avih_ + 12);
    info.suggestedBufferSize = Le32(avih_ + 28);
    info.width = Le32(avih_ + 32);
    info.height = Le32(avih_ + 36);
    if (std::int32_t(info.height) < 0) {
        info.height = std::uint32_t(-std::int64_t(std::int32_t(info.height)));
    }
    info.streams = std::uint32_t(streams_.size());
    info.scale = 1;
    for (auto& s : streams_) {
        if (!s.IsVideo()) {
            continue;
        }
        // Without a usable rate in the stream header, the main header's frame
        // duration gives it; the scale is never 0 so callers can divide.
        if (s.info.rate == 0 || s.info.scale == 0) {
            s.info.rate = usPerFrame ? 1000000 : 0;
            s.info.scale = usPerFrame ? usPerFrame : 1;
        }
    }
    for (const auto& s : streams_) {
        if (s.IsVideo()) {
            info.rate = s.info.rate;
            info.scale = s.info.scale;
            info.length = s.info.length;
            // The frames decode to the format's size, so that is the size
            // callers must size their pictures by; a main header claiming
            // another size is wrong.
            if (s.format.size() >= 40) {
                const std::int32_t w = std::int32_t(Le32(s.format.data() + 4));
                const std::int32_t h = std::int32_t(Le32(s.format.data() + 8));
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
    for (auto& s : streams_) {
        file->streams_.push_back(std::make_unique<Stream>(src_, std::move(s)));
    }
    return file;
}

FrameReader::FrameReader(std::shared_ptr<AviByteSource> source,
                         std::shared_ptr<const StreamData> stream)
    : source_(std::move(source)), stream_(std::move(stream))
{
    try {
        CheckFormat();
    } catch (const std::bad_alloc&) {
        decodable_ = false;
        buffer_ = {};
        rowTemp_ = {};
        formatError_ = "not enough memory for a frame of " + std::to_string(width_) + "x" +
                       std::to_string(height_);
    }
}

void FrameReader::CheckFormat()
{
    const auto& f = stream_->format;
    if (f.size() < 40) {
        formatError_ =
            f.empty() ? "the video stream has no format"
                      : "the video format is cut short (" + std::to_string(f.size()) + " bytes)";
        return;
    }
    const std::uint32_t headerSize = Le32(f.data());
    const std::int32_t w = std::int32_t(Le32(f.data() + 4));
    const std::int32_t h = std::int32_t(Le32(f.data() + 8));
    const int bits = Le16(f.data() + 14);
    const std::uint32_t compression = Le32(f.data() + 16);
    std::uint32_t colours = Le32(f.data() + 32);
    if (compression != 0) {
        std::string why;
        decoder_ = VideoDecoder::open(f, stream_->info.fccHandler, *this, &why);
        if (!decoder_) {
            formatError_ = "unsupported video compression " + FourCCText(compression) +
                           (why.empty() ? std::string() : " (" + why + ")");
        }
        return;
    }
    if (w <= 0 || h == 0 || h == std::numeric_limits<std::int32_t>::min()) {
        formatError_ = "the video format gives an impossible frame size of " + std::to_string(w) +
                       "x" + std::to_string(h);
        return;
    }
    if (headerSize < 40 || headerSize > f.size()) {
        formatError_ = "the video format's header size (" + std::to_string(headerSize) +
                       ") does not fit its " + std::to_string(f.size()) + " bytes";
        return;
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        formatError_ = "unsupported video bit depth of " + std::to_string(bits) + " bits";
        return;
    }
    width_ = std::uint32_t(w);
    height_ = std::uint32_t(h < 0 ? -std::int64_t(h) : h);
    topDown_ = h < 0;
    stride_ = DibStride(width_, bits);
    packedRow_ = (std::uint64_t(width_) * std::uint64_t(bits) + 7) / 8;
    const std::uint64_t imageBytes = stride_ * height_;
    // A frame larger than the file cannot be in it; nothing is allocated for it.
    if (imageBytes > kMaxFrameBytes || imageBytes > source_->Size()) {
        formatError_ =
            "a frame of " + std::to_string(width_) + "x" + std::to_string(height_) + " at " +
            std::to_string(bits) + " bits (" + std::to_string(imageBytes) + " bytes) is " +
            (imageBytes > kMaxFrameBytes ? "larger than 4095x4095" : "larger than the whole file");
        return;
    }
    std::uint32_t paletteEntries = 0;
    if (bits <= 8) {
        const std::uint32_t full = 1u << bits;
        paletteEntries = (colours == 0 || colours > full) ? full : colours;
    }
    pixelsAt_ = 40 + 4 * std::size_t(paletteEntries);
    buffer_.assign(pixelsAt_ + imageBytes, 0);
    rowTemp_.resize(stride_);

    std::uint8_t* out = buffer_.data();
    PutLe32(out + 0, 40);
    PutLe32(out + 4, width_);
    PutLe32(out + 8, height_);
    PutLe16(out + 12, 1);
    PutLe16(out + 14, std::uint16_t(bits));
    PutLe32(out + 16, 0);
    PutLe32(out + 20, std::uint32_t(imageBytes));
    std::memcpy(out + 24, f.data() + 24, 8); // pixels per metre
    PutLe32(out + 32, bits <= 8 ? paletteEntries : 0);
    PutLe32(out + 36, std::min(Le32(f.data() + 36), paletteEntries));
    // Palette entries the format does not hold stay black.
    const std::size_t stored = std::min<std::size_t>(paletteEntries, (f.size() - headerSize) / 4);
    if (stored > 0) {
        std::memcpy(out + 40, f.data() + headerSize, 4 * stored);
    }
    decodable_ = true;
}

bool FrameReader::ChunkOk(std::int64_t index, const ChunkEntry& e)
{
    const std::string frame = "frame " + std::to_string(index);
    if (!e.present) {
        error_ = frame + ": the index places it outside the file (" + std::to_string(e.size) +
                 " bytes at byte " + std::to_string(e.offset) + " of a " +
                 std::to_string(source_->Size()) + "-byte file)";
        return false;
    }
    if (e.size == 0) {
        error_ = frame + " is empty and has no earlier frame to repeat";
        return false;
    }
    std::uint8_t h[8];
    if (!source_->ReadAt(e.offset - 8, h, sizeof h) || ChunkStream(Le32(h)) != stream_->number ||
        Le32(h + 4) != e.size) {
        error_ = frame + ": the index points at byte " + std::to_string(e.offset - 8) +
                 ", where no chunk of video stream " + std::to_string(stream_->number) +
                 " with its size lies";
        return false;
    }
    return true;
}

bool FrameReader::readCodedFrame(std::int64_t index, std::vector<std::uint8_t>& data)
{
    if (index < 0 || std::uint64_t(index) >= stream_->chunks.size()) {
        return false;
    }
    const ChunkEntry& e = stream_->chunks[std::size_t(index)];
    if (!ChunkOk(index, e)) {
        return false;
    }
    data.resize(e.size);
    return source_->ReadAt(e.offset, data.data(), e.size);
}

bool FrameReader::repeatsPrevious(std::int64_t index) const
{
    return index > 0 && std::uint64_t(index) < stream_->chunks.size() &&
           stream_->chunks[std::size_t(index)].offset ==
               stream_->chunks[std::size_t(index - 1)].offset;
}

bool FrameReader::ReadPixels(std::int64_t index, const ChunkEntry& e)
{
    if (!ChunkOk(index, e)) {
        return false;
    }
    const std::string frame = "frame " + std::to_string(index);
    std::uint8_t* pixels = buffer_.data() + pixelsAt_;
    const std::uint64_t imageBytes = stride_ * height_;
    if (e.size >= imageBytes) {
        // Some writers pad chunks; only the image is read.
        if (!source_->ReadAt(e.offset, pixels, imageBytes)) {
            error_ = frame + " cannot be read from the file";
            return false;
        }
    } else if (e.size == packedRow_ * height_) {
        // Rows stored without their 4-byte padding: read them, then spread
        // them out from the last row back so no row is overwritten early.
        if (!source_->ReadAt(e.offset, pixels, e.size)) {
            error_ = frame + " cannot be read from the file";
            return false;
        }
        for (std::uint64_t r = height_; r-- > 0;) {
            std::memmove(pixels + r * stride_, pixels + r * packedRow_, packedRow_);
            std::memset(pixels + r * stride_ + packedRow_, 0, stride_ - packedRow_);
        }
    } else {
        error_ = frame + " is truncated: its chunk holds " + std::to_string(e.size) +
                 " bytes, the picture needs " + std::to_string(imageBytes);
        return false;
    }
    if (topDown_) {
        for (std::uint64_t top = 0, bottom = height_ - 1; top < bottom; ++top, --bottom) {
            std::uint8_t* a = pixels + top * stride_;
            std::uint8_t* b = pixels + bottom * stride_;
            std::memcpy(rowTemp_.data(), a, stride_);
            std::memcpy(a, b, stride_);
            std::memcpy(b, rowTemp_.data(), stride_);
        }
    }
    return true;
}

const std::uint8_t* FrameReader::GetFrame(std::int64_t index)
{
    error_.clear();
    if (decoder_) {
        const std::uint8_t* picture = decoder_->frame(index);
        if (picture) {
            error_.clear(); // a damaged chunk the decoder stepped over is not this frame
        } else if (error_.empty()) {
            error_ = "frame " + std::to_string(index) + " cannot be decoded";
        }
        return picture;
    }
    if (!decodable_) {
        return nullptr;
    }
    if (index < 0 || std::uint64_t(index) >= stream_->chunks.size()) {
        error_ = "frame " + std::to_string(index) + " is not in the stream, which holds " +
                 std::to_string(stream_->chunks.size()) + " frames";
        return nullptr;
    }
    const ChunkEntry& e = stream_->chunks[std::size_t(index)];
    if (cachedOffset_ != 0 && cachedOffset_ == e.offset) {
        return buffer_.data(); // a repeated frame (or a dropped one)
    }
    cachedOffset_ = 0;
    if (!ReadPixels(index, e)) {
        return nullptr;
    }
    cachedOffset_ = e.offset;
    return buffer_.data();
}

bool Stream::ChunkHeaderOk(std::size_t k)
{
    if (verifiedChunk_ == k) {
        return true;
    }
    const ChunkEntry& e = data_.chunks[k];
    std::uint8_t h[8];
    if (e.offset < 8 || !source_->ReadAt(e.offset - 8, h, sizeof h) ||
        ChunkStream(Le32(h)) != data_.number) {
        return false;
    }
    // A chunk cut by the end of the file was shortened in the index.
    if (Le32(h + 4) != e.size && !(e.offset + e.size == source_->Size() && Le32(h + 4) > e.size)) {
        return false;
    }
    verifiedChunk_ = k;
    return true;
}

int Stream::Read(std::int64_t firstSample, std::int32_t count, void* buffer,
                 std::int32_t bufferSize, std::int32_t* bytesRead, std::int32_t* samplesRead)
{
    error_.clear();
    if (bytesRead) {
        *bytesRead = 0;
    }
    if (samplesRead) {
        *samplesRead = 0;
    }
    if (!data_.IsAudio() || firstSample < 0 || count < 0 || bufferSize < 0) {
        error_ = "not an audio stream, or a negative position or size";
        return -1;
    }
    const std::uint64_t length = data_.info.length;
    if (std::uint64_t(firstSample) >= length || count == 0) {
        return 0;
    }
    const std::uint32_t align = data_.blockAlign;
    std::uint64_t n =
        std::min<std::uint64_t>(std::uint64_t(count), length - std::uint64_t(firstSample));
    if (buffer) {
        n = std::min<std::uint64_t>(n, std::uint64_t(bufferSize) / align);
        if (n == 0) {
            error_ = "a " + std::to_string(bufferSize) + "-byte buffer cannot hold one sample of " +
                     std::to_string(align) + " bytes (the format's block align)";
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
    const std::uint64_t copied = CopyData(std::uint64_t(firstSample) * align, n * align,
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

int Stream::ReadBytes(std::uint64_t firstByte, void* buffer, std::int32_t size,
                      std::int32_t* bytesRead)
{
    *bytesRead = 0;
    if (!data_.IsAudio() || size < 0 || !buffer) {
        return -1;
    }
    const std::uint64_t total = ByteLength();
    if (firstByte >= total) {
        return 0;
    }
    const std::uint64_t want = std::min<std::uint64_t>(std::uint64_t(size), total - firstByte);
    *bytesRead = std::int32_t(CopyData(firstByte, want, static_cast<std::uint8_t*>(buffer), false));
    return 0;
}

std::uint64_t Stream::CopyData(std::uint64_t pos, std::uint64_t want, std::uint8_t* out,
                               bool recordReason)
{
    auto it = std::upper_bound(data_.byteStart.begin(), data_.byteStart.end(), pos);
    std::size_t k = std::size_t(it - data_.byteStart.begin()) - 1;
    std::uint64_t copied = 0;
    while (copied < want && k < data_.chunks.size()) {
        const ChunkEntry& e = data_.chunks[k];
        const std::uint64_t within = pos - data_.byteStart[k];
        const std::uint64_t take = std::min<std::uint64_t>(e.size - within, want - copied);
        // A damaged chunk ends the read: the caller sees a short read.
        if (!ChunkHeaderOk(k)) {
            if (recordReason)
                error_ = "the index points at byte " + std::to_string(e.offset - 8) +
                         ", where no chunk of audio stream " + std::to_string(data_.number) +
                         " with its size lies";
            break;
        }
        if (!source_->ReadAt(e.offset + within, out + copied, take)) {
            if (recordReason)
                error_ = "audio cannot be read from byte " + std::to_string(e.offset + within);
            break;
        }
        copied += take;
        pos += take;
        ++k;
    }
    return copied;
}

std::unique_ptr<AviFrameReader> Stream::OpenFrameReader()
{
    if (!data_.IsVideo()) {
        return nullptr;
    }
    try {
        return std::make_unique<FrameReader>(source_, shared_);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

int AviStream::ReadFormat(void* buffer, std::int32_t* size) const
{
    if (!size) {
        return -1;
    }
    const auto& f = Format();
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

AviIndexSource IndexSourceOf(const AviFile& file)
{
    const auto* f = dynamic_cast<const File*>(&file);
    return f ? f->indexSource_ : AviIndexSource::Scan;
}

std::unique_ptr<AviFile> OpenAvi(std::unique_ptr<AviByteSource> source, std::string* error)
{
    // Everything the reader allocates is bounded by the file's size; a file
    // that still does not fit in memory is refused like a damaged one.
    try {
        Reader reader{std::shared_ptr<AviByteSource>(std::move(source))};
        return reader.Run(error);
    } catch (const std::bad_alloc&) {
        if (error) {
            *error = "not enough memory to read the file's headers and index";
        }
        return nullptr;
    }
}

std::unique_ptr<AviFile> AviFile::Open(const std::string& path, std::string* error)
{
    auto source = OpenAviFileSource(path, error);
    if (!source) {
        return nullptr;
    }
    std::string why;
    auto file = OpenAvi(std::move(source), &why);
    if (!file && error) {
        *error = path + ": " + why;
    }
    return file;
}

} // namespace kestrel
