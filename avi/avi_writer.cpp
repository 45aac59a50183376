// SPDX-License-Identifier: GPL-2.0-or-later
#include "avi/avi_writer.h"

#include "avi/avi_riff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/types.h>

namespace kestrel {
namespace {

constexpr std::uint32_t kIdVideo = FourCC('0', '0', 'd', 'b');
constexpr std::uint32_t kIdAudio = FourCC('0', '1', 'w', 'b');
constexpr std::uint32_t kKeyFrame = 0x10;
constexpr std::uint32_t kHasIndex = 0x10;
constexpr std::uint32_t kIsInterleaved = 0x100;
// AVI 1.0 keeps every offset in 32 bits; stay clear of the top.
constexpr std::uint64_t kAvi1Limit = 0xFFFFFFFFull - (1u << 20);
constexpr std::uint32_t kDmlhSize = 248;

class Bytes {
public:
    void U8(std::uint8_t v) { b_.push_back(v); }
    void U16(std::uint16_t v)
    {
        U8(std::uint8_t(v));
        U8(std::uint8_t(v >> 8));
    }
    void U32(std::uint32_t v)
    {
        U16(std::uint16_t(v));
        U16(std::uint16_t(v >> 16));
    }
    void U64(std::uint64_t v)
    {
        U32(std::uint32_t(v));
        U32(std::uint32_t(v >> 32));
    }
    void Zero(std::size_t n) { b_.insert(b_.end(), n, 0); }
    // Starts a chunk (or LIST with type) and returns where its size goes.
    std::size_t Open(std::uint32_t id, std::uint32_t listType = 0)
    {
        U32(id);
        const std::size_t at = b_.size();
        U32(0);
        if (listType) {
            U32(listType);
        }
        return at;
    }
    void Close(std::size_t at) { PutLe32(b_.data() + at, std::uint32_t(b_.size() - at - 4)); }
    std::vector<std::uint8_t>& Data() { return b_; }

private:
    std::vector<std::uint8_t> b_;
};

std::uint32_t Clamp32(std::uint64_t v)
{
    return std::uint32_t(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

} // namespace

std::unique_ptr<AviWriter> AviWriter::Create(const std::string& path,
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
    w->o_ = o;
    w->frameBytes_ =
        std::size_t(((std::uint64_t(o.width) * std::uint64_t(o.bitsPerPixel) + 31) / 32) * 4) *
        std::size_t(o.height);
    if (o.audioChannels) {
        w->streams_ = 2;
        w->blockAlign_ = std::uint32_t(o.audioChannels * o.audioBits / 8);
    }
    w->file_ = std::fopen(path.c_str(), "wb");
    if (!w->file_) {
        const std::string why = path + ": " + std::strerror(errno);
        w->closed_ = true;
        return fail(why);
    }
    std::setvbuf(w->file_, nullptr, _IOFBF, 1 << 20);
    if (!w->StartPart()) {
        return fail(w->error_);
    }
    return w;
}

AviWriter::~AviWriter()
{
    if (!closed_) {
        Close();
    }
}

bool AviWriter::Fail(std::string text)
{
    if (error_.empty()) {
        error_ = std::move(text);
    }
    return false;
}

bool AviWriter::Write(const void* data, std::size_t size)
{
    if (size > 0 && std::fwrite(data, 1, size, file_) != size) {
        return Fail(std::string("write failed: ") + std::strerror(errno));
    }
    position_ += size;
    return true;
}

std::vector<std::uint8_t> AviWriter::Headers() const
{
    const bool audio = o_.audioChannels != 0;
    const bool superIndex = o_.openDml && o_.writeOdmlIndex;
    const std::uint32_t stride = std::uint32_t(frameBytes_ / std::size_t(o_.height));
    Bytes b;
    const std::size_t riff = b.Open(kFccRiff, kFccAvi);
    const std::size_t hdrl = b.Open(kFccList, kFccHdrl);

    const std::size_t avih = b.Open(kFccAvih);
    b.U32(Clamp32(std::uint64_t(1000000) * o_.scale / o_.rate));
    const std::uint64_t videoBps = std::uint64_t(frameBytes_) * o_.rate / o_.scale;
    b.U32(Clamp32(videoBps + (audio ? std::uint64_t(o_.audioSampleRate) * blockAlign_ : 0)));
    b.U32(0);
    b.U32(((o_.writeIdx1 || superIndex) ? kHasIndex : 0) | kIsInterleaved);
    b.U32(Clamp32(o_.openDml ? firstPartFrames_ : frames_));
    b.U32(0);
    b.U32(std::uint32_t(streams_));
    b.U32(std::max(maxChunk_[0], maxChunk_[1]) + 8);
    b.U32(std::uint32_t(o_.width));
    b.U32(std::uint32_t(o_.height));
    b.Zero(16);
    b.Close(avih);

    auto indx = [&](int stream, std::uint32_t chunkId) {
        const std::size_t at = b.Open(kFccIndx);
        b.U16(4);
        b.U8(0);
        b.U8(0); // an index of indexes
        b.U32(std::uint32_t(superIndex_[stream].size()));
        b.U32(chunkId);
        b.Zero(12);
        for (std::uint32_t i = 0; i < o_.superIndexEntries; ++i) {
            if (i < superIndex_[stream].size()) {
                b.U64(superIndex_[stream][i].position);
                b.U32(superIndex_[stream][i].size);
                b.U32(superIndex_[stream][i].duration);
            } else {
                b.Zero(16);
            }
        }
        b.Close(at);
    };

    // Video stream.
    std::size_t strl = b.Open(kFccList, kFccStrl);
    std::size_t strh = b.Open(kFccStrh);
    b.U32(kStreamTypeVideo);
    b.U32(0);
    b.U32(0);
    b.U32(0);
    b.U32(0);
    b.U32(o_.scale);
    b.U32(o_.rate);
    b.U32(0);
    b.U32(Clamp32(frames_));
    b.U32(maxChunk_[0]);
    b.U32(0xFFFFFFFFu);
    b.U32(0);
    b.U16(0);
    b.U16(0);
    b.U16(std::uint16_t(o_.width));
    b.U16(std::uint16_t(o_.height));
    b.Close(strh);
    std::size_t strf = b.Open(kFccStrf);
    b.U32(40);
    b.U32(std::uint32_t(o_.width));
    b.U32(std::uint32_t(o_.topDown ? -o_.height : o_.height));
    b.U16(1);
    b.U16(std::uint16_t(o_.bitsPerPixel));
    b.U32(0);
    b.U32(std::uint32_t(stride * std::uint32_t(o_.height)));
    b.U32(0);
    b.U32(0);
    b.U32(o_.bitsPerPixel == 8 ? std::uint32_t(o_.palette.size()) : 0);
    b.U32(0);
    if (o_.bitsPerPixel == 8) {
        for (const std::uint32_t c : o_.palette) {
            b.U32(c & 0xFFFFFFu); // B, G, R, 0 in file order
        }
    }
    b.Close(strf);
    if (superIndex) {
        indx(0, kIdVideo);
    }
    b.Close(strl);

    if (audio) {
        strl = b.Open(kFccList, kFccStrl);
        strh = b.Open(kFccStrh);
        b.U32(kStreamTypeAudio);
        b.U32(0);
        b.U32(0);
        b.U32(0);
        b.U32(0);
        b.U32(1);
        b.U32(o_.audioSampleRate);
        b.U32(0);
        b.U32(Clamp32(audioBytes_ / blockAlign_));
        b.U32(maxChunk_[1]);
        b.U32(0xFFFFFFFFu);
        b.U32(blockAlign_);
        b.Zero(8);
        b.Close(strh);
        strf = b.Open(kFccStrf);
        b.U16(1);
        b.U16(std::uint16_t(o_.audioChannels));
        b.U32(o_.audioSampleRate);
        b.U32(o_.audioSampleRate * blockAlign_);
        b.U16(std::uint16_t(blockAlign_));
        b.U16(std::uint16_t(o_.audioBits));
        b.U16(0);
        b.Close(strf);
        if (superIndex) {
            indx(1, kIdAudio);
        }
        b.Close(strl);
    }
    if (o_.openDml) {
        const std::size_t odml = b.Open(kFccList, kFccOdml);
        const std::size_t dmlh = b.Open(kFccDmlh);
        b.U32(Clamp32(frames_));
        b.Zero(kDmlhSize - 4);
        b.Close(dmlh);
        b.Close(odml);
    }
    b.Close(hdrl);
    (void)riff; // the RIFF and movi sizes are patched separately
    b.U32(kFccList);
    b.U32(0);
    b.U32(kFccMovi);
    return std::move(b.Data());
}

bool AviWriter::StartPart()
{
    partStart_ = position_;
    if (parts_ == 0) {
        const auto h = Headers();
        if (!Write(h.data(), h.size())) {
            return false;
        }
        moviStart_ = h.size() - 12;
        moviOfFirstPart_ = moviStart_;
    } else {
        std::uint8_t h[24];
        PutLe32(h, kFccRiff);
        PutLe32(h + 4, 0);
        PutLe32(h + 8, kFccAvix);
        PutLe32(h + 12, kFccList);
        PutLe32(h + 16, 0);
        PutLe32(h + 20, kFccMovi);
        moviStart_ = position_ + 12;
        if (!Write(h, sizeof h)) {
            return false;
        }
    }
    ++parts_;
    return true;
}

std::uint64_t AviWriter::PendingIndexBytes() const
{
    std::uint64_t n = 0;
    if (o_.openDml && o_.writeOdmlIndex) {
        for (int s = 0; s < streams_; ++s) {
            n += 32 + 8 + 8 * (partEntries_[s].size() + 1);
        }
    }
    if (parts_ == 1 && o_.writeIdx1) {
        n += 8 + 16 * (idx1_.size() + 1);
    }
    return n;
}

bool AviWriter::WriteChunk(std::uint32_t id, const void* data, std::size_t size, int stream)
{
    if (closed_ || !error_.empty()) {
        return Fail("the writer is closed or has failed");
    }
    const std::uint64_t chunk = 8 + size + (size & 1);
    if (o_.openDml) {
        const bool partHasData = !partEntries_[0].empty() || !partEntries_[1].empty();
        if (partHasData && position_ - partStart_ + chunk + PendingIndexBytes() > o_.riffLimit) {
            if (!FinishPart() || !StartPart()) {
                return false;
            }
        }
        if (position_ - partStart_ + chunk + PendingIndexBytes() > 0xFFFFFFF0ull) {
            return Fail("a chunk is too large for one RIFF part");
        }
    } else if (position_ + chunk + PendingIndexBytes() > kAvi1Limit) {
        return Fail("the file would exceed the 4 GiB of AVI 1.0; write OpenDML instead");
    }
    const Entry e{id, position_, std::uint32_t(size)};
    std::uint8_t h[8];
    PutLe32(h, id);
    PutLe32(h + 4, std::uint32_t(size));
    const std::uint8_t pad = 0;
    if (!Write(h, 8) || !Write(data, size) || ((size & 1) && !Write(&pad, 1))) {
        return false;
    }
    if (stream >= 0) {
        partEntries_[stream].push_back(e);
        if (parts_ == 1) {
            idx1_.push_back(e);
        }
        maxChunk_[stream] = std::max(maxChunk_[stream], std::uint32_t(size));
    }
    return true;
}

bool AviWriter::AddVideoFrame(const void* rows, std::size_t size)
{
    if (size != 0 && size != frameBytes_) {
        return Fail("a frame must be " + std::to_string(frameBytes_) + " bytes");
    }
    if (!WriteChunk(kIdVideo, rows, size, 0)) {
        return false;
    }
    ++frames_;
    if (parts_ == 1) {
        ++firstPartFrames_;
    }
    return true;
}

bool AviWriter::AddAudio(const void* samples, std::size_t bytes)
{
    if (o_.audioChannels == 0) {
        return Fail("the file has no audio stream");
    }
    if (bytes % blockAlign_ != 0) {
        return Fail("audio must be added in whole samples");
    }
    if (bytes == 0) {
        return true;
    }
    if (!WriteChunk(kIdAudio, samples, bytes, 1)) {
        return false;
    }
    audioBytes_ += bytes;
    return true;
}

bool AviWriter::AddJunk(std::uint64_t bytes)
{
    if (closed_ || !error_.empty()) {
        return Fail("the writer is closed or has failed");
    }
    if (bytes > 0xFFFFFFF0ull) {
        return Fail("a JUNK chunk holds at most 4 GiB - 16 bytes");
    }
    const std::uint64_t chunk = 8 + bytes + (bytes & 1);
    const bool partHasData = !partEntries_[0].empty() || !partEntries_[1].empty();
    if (o_.openDml && partHasData &&
        position_ - partStart_ + chunk + PendingIndexBytes() > o_.riffLimit) {
        if (!FinishPart() || !StartPart()) {
            return false;
        }
    }
    const std::uint64_t limit = o_.openDml ? o_.riffLimit : kAvi1Limit;
    const std::uint64_t used = o_.openDml ? position_ - partStart_ : position_;
    if (used + chunk + PendingIndexBytes() > limit) {
        return Fail("the JUNK chunk does not fit in a RIFF part");
    }
    std::uint8_t h[8];
    PutLe32(h, kFccJunk);
    PutLe32(h + 4, std::uint32_t(bytes));
    if (!Write(h, 8)) {
        return false;
    }
    if (fseeko(file_, off_t(chunk - 8), SEEK_CUR) != 0) {
        return Fail(std::string("seek failed: ") + std::strerror(errno));
    }
    position_ += chunk - 8;
    return true;
}

bool AviWriter::FinishPart()
{
    static constexpr std::uint32_t kIds[2] = {kIdVideo, kIdAudio};
    static constexpr std::uint32_t kIxIds[2] = {FourCC('i', 'x', '0', '0'),
                                                FourCC('i', 'x', '0', '1')};
    if (o_.openDml && o_.writeOdmlIndex) {
        for (int s = 0; s < streams_; ++s) {
            const auto& entries = partEntries_[s];
            if (entries.empty()) {
                continue;
            }
            if (superIndex_[s].size() >= o_.superIndexEntries) {
                return Fail("more RIFF parts than the OpenDML index has room for");
            }
            Bytes b;
            const std::size_t at = b.Open(kIxIds[s]);
            b.U16(2);
            b.U8(0);
            b.U8(1); // an index of chunks
            b.U32(std::uint32_t(entries.size()));
            b.U32(kIds[s]);
            b.U64(partStart_);
            b.U32(0);
            std::uint64_t duration = 0;
            for (const Entry& e : entries) {
                b.U32(std::uint32_t(e.position + 8 - partStart_));
                b.U32(e.size); // bit 31 clear: every frame is a key frame
                duration += s == 0 ? 1 : e.size / blockAlign_;
            }
            b.Close(at);
            superIndex_[s].push_back(
                {position_, std::uint32_t(b.Data().size()), Clamp32(duration)});
            if (!Write(b.Data().data(), b.Data().size())) {
                return false;
            }
        }
    }
    partEntries_[0].clear();
    partEntries_[1].clear();
    const std::uint64_t moviEnd = position_;
    if (parts_ == 1 && o_.writeIdx1) {
        Bytes b;
        const std::size_t at = b.Open(kFccIdx1);
        const std::uint64_t base = o_.idx1Absolute ? 0 : moviOfFirstPart_ + 8;
        for (const Entry& e : idx1_) {
            b.U32(e.id);
            b.U32(kKeyFrame);
            b.U32(std::uint32_t(e.position - base));
            b.U32(e.size);
        }
        b.Close(at);
        if (!Write(b.Data().data(), b.Data().size())) {
            return false;
        }
        idx1_.clear();
        idx1_.shrink_to_fit();
    }
    // Patch the movi list and RIFF sizes of this part.
    std::uint8_t v[4];
    const off_t end = off_t(position_);
    PutLe32(v, std::uint32_t(moviEnd - moviStart_ - 8));
    bool ok =
        fseeko(file_, off_t(moviStart_ + 4), SEEK_SET) == 0 && std::fwrite(v, 1, 4, file_) == 4;
    PutLe32(v, std::uint32_t(position_ - partStart_ - 8));
    ok = ok && fseeko(file_, off_t(partStart_ + 4), SEEK_SET) == 0 &&
         std::fwrite(v, 1, 4, file_) == 4 && fseeko(file_, end, SEEK_SET) == 0;
    return ok ? true : Fail(std::string("write failed: ") + std::strerror(errno));
}

bool AviWriter::Close()
{
    if (closed_) {
        return error_.empty();
    }
    closed_ = true;
    if (!file_) {
        return Fail("the file was never opened");
    }
    bool ok = error_.empty() && FinishPart();
    if (ok) {
        // The final header list has the size of the first one; the RIFF and
        // movi headers around it are already patched.
        const auto h = Headers();
        ok = fseeko(file_, 12, SEEK_SET) == 0 &&
             std::fwrite(h.data() + 12, 1, h.size() - 24, file_) == h.size() - 24;
        if (!ok) {
            Fail(std::string("write failed: ") + std::strerror(errno));
        }
    }
    if (std::fclose(file_) != 0 && ok) {
        ok = Fail(std::string("write failed: ") + std::strerror(errno));
    }
    file_ = nullptr;
    return ok && error_.empty();
}

} // namespace kestrel
