// SPDX-License-Identifier: GPL-2.0-or-later
// Reading AVI files: RIFF AVI 1.0 (idx1), OpenDML AVI 2.0 (indx / ix## /
// AVIX) and files without a usable index. Offers what the converter needs of
// an AVI file service: file and stream information, the stream formats,
// decoded video frames as packed bottom-up DIBs and PCM audio by sample range.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

// The file's main facts. width/height of the frames the first video stream
// decodes to (its format's size; the main header's only when the stream has
// no usable format); rate/scale of the first video stream; length = frames
// the first video stream really holds.
struct AviFileInfo {
    std::uint32_t maxBytesPerSec = 0;
    std::uint32_t flags = 0;
    std::uint32_t streams = 0;
    std::uint32_t suggestedBufferSize = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t scale = 0;
    std::uint32_t rate = 0;
    std::uint32_t length = 0;
};

// One stream's header; length is what the index (or the scan of movi) backs:
// frames for video, samples (blocks of blockAlign bytes) for audio.
struct AviStreamInfo {
    std::uint32_t fccType = 0;
    std::uint32_t fccHandler = 0;
    std::uint32_t flags = 0;
    std::uint32_t scale = 0;
    std::uint32_t rate = 0;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    std::uint32_t suggestedBufferSize = 0;
    std::uint32_t quality = 0;
    std::uint32_t sampleSize = 0;
};

#pragma pack(push, 1)
struct BitmapInfoHeader { // 40 bytes, little-endian, as in the file
    std::uint32_t biSize;
    std::int32_t biWidth;
    std::int32_t biHeight;
    std::uint16_t biPlanes;
    std::uint16_t biBitCount;
    std::uint32_t biCompression;
    std::uint32_t biSizeImage;
    std::int32_t biXPelsPerMeter;
    std::int32_t biYPelsPerMeter;
    std::uint32_t biClrUsed;
    std::uint32_t biClrImportant;
};
struct WaveFormatEx { // 18 bytes
    std::uint16_t wFormatTag;
    std::uint16_t nChannels;
    std::uint32_t nSamplesPerSec;
    std::uint32_t nAvgBytesPerSec;
    std::uint16_t nBlockAlign;
    std::uint16_t wBitsPerSample;
    std::uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(BitmapInfoHeader) == 40);
static_assert(sizeof(WaveFormatEx) == 18);

inline constexpr std::uint32_t fourCc(char a, char b, char c, char d)
{
    return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
           std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}
inline constexpr std::uint32_t kStreamTypeVideo = fourCc('v', 'i', 'd', 's');
inline constexpr std::uint32_t kStreamTypeAudio = fourCc('a', 'u', 'd', 's');

class AviFile;
class AviStream;

// Decodes frames of one video stream to packed DIBs: the 40-byte header
// (biHeight positive, biCompression 0, biSizeImage set), for 8-bit frames the
// palette (biClrUsed entries, 256 when 0), then the rows bottom-up, each
// padded to a multiple of 4 bytes. One buffer, reused: the result is valid
// until the next call. Null for a frame that is missing, damaged or in a
// format the reader cannot decode.
// The matrix a picture's Y, Cb, Cr were made with.
enum class PictureMatrix { Bt601, Bt709, Fcc, Smpte240m, Bt2020 };
// Where a subsampled chroma sample sits horizontally: between two luma
// samples (MPEG-1, JPEG) or on the left one (MPEG-2, H.264 and most video).
enum class ChromaSiting { Left, Centre };

// A decoded picture as its decoder made it: three planes of 8-bit samples,
// rows top to bottom. Valid until the frame reader's next call.
struct SourcePicture {
    const std::uint8_t* plane[3] = {}; // Y, Cb, Cr
    int stride[3] = {};                // bytes from one row to the next
    int width = 0;                     // of the Y plane
    int height = 0;
    // log2 of the chroma subsampling: 1, 1 for 4:2:0, 1, 0 for 4:2:2.
    int chromaShiftX = 1;
    int chromaShiftY = 1;
    bool fullRange = false; // 0..255 rather than the studio 16..235 / 16..240
    PictureMatrix matrix = PictureMatrix::Bt601;
    ChromaSiting siting = ChromaSiting::Left;
    bool interlaced = false;
    bool topFieldFirst = true;
    // The shape of a pixel (width over height) the picture is shown with.
    int sampleAspectNum = 1;
    int sampleAspectDen = 1;
    // Degrees the picture is turned clockwise for display: 0, 90, 180, 270.
    int rotation = 0;
};

class AviFrameReader {
public:
    virtual ~AviFrameReader() = default;
    virtual const std::uint8_t* getFrame(std::int64_t index) = 0;
    // Whether the frames are YUV pictures, handed out as they were decoded
    // by getPicture; otherwise only getFrame's RGB rows exist.
    virtual bool deliversPictures() const { return false; }
    // Frame index as the decoder's planes; null when the frame cannot be
    // decoded (lastError says why) or the reader has no pictures.
    virtual const SourcePicture* getPicture(std::int64_t index)
    {
        (void)index;
        return nullptr;
    }
    // Fields woven into progressive frames before they are handed out
    // (both getFrame and getPicture); false when the reader cannot.
    virtual bool setDeinterlace(bool on) { return !on; }
    // Why the last GetFrame gave null (or, before any call, why the stream
    // cannot be decoded at all), in words a user can act on: "unsupported
    // compression 'MJPG'", "frame 0 is truncated ...". Empty when nothing
    // failed.
    virtual std::string lastError() const { return {}; }
};

class AviStream {
public:
    virtual ~AviStream() = default;
    virtual const AviStreamInfo& info() const = 0;
    // The format record exactly as stored (BITMAPINFOHEADER [+ palette] for
    // video, WAVEFORMAT[EX] for audio).
    virtual const std::vector<std::uint8_t>& format() const = 0;
    // Copies at most *size bytes of the format into buffer (buffer may be
    // null to ask for the size); *size becomes the format's full size.
    // Returns 0 on success.
    int readFormat(void* buffer, std::int32_t* size) const;

    // Audio: reads whole samples (blocks) from firstSample on, at most count
    // and at most what fits in bufferSize. Returns 0 on success, non-zero
    // for an I/O error; reading at or past the end gives 0 samples.
    virtual int read(std::int64_t firstSample, std::int32_t count, void* buffer,
                     std::int32_t bufferSize, std::int32_t* bytesRead,
                     std::int32_t* samplesRead) = 0;
    // Why the last Read failed or came back short; empty when it did not.
    virtual std::string lastError() const { return {}; }
    // Audio as the bytes the chunks hold, for codecs whose frames do not
    // follow the stream's block size (MP3, AC-3): the total, and up to size
    // bytes from firstByte on (*bytesRead fewer at the end or at a damaged
    // chunk). Returns 0 on success.
    virtual std::uint64_t byteLength() const { return 0; }
    virtual int readBytes(std::uint64_t firstByte, void* buffer, std::int32_t size,
                          std::int32_t* bytesRead)
    {
        (void)firstByte;
        (void)buffer;
        (void)size;
        *bytesRead = 0;
        return -1;
    }

    // Audio chunk by chunk, for codecs whose frames carry no sync word to
    // find them by (raw AAC, one frame a chunk): the number of chunks, and
    // where chunk k lies in the numbering of readBytes. False for a chunk
    // that is not there.
    virtual std::int64_t chunkCount() const { return 0; }
    virtual bool chunkSpan(std::int64_t k, std::uint64_t* firstByte, std::uint32_t* size) const
    {
        (void)k;
        (void)firstByte;
        (void)size;
        return false;
    }

    // Video: a frame reader decoding to the stream's default format.
    virtual std::unique_ptr<AviFrameReader> openFrameReader() = 0;
};

// What a user asks of a source beyond the AVI service's records.
struct MediaFacts {
    std::string container = "avi"; // libavformat's name for other containers
    std::string videoCodec;        // "h264", "mpeg4"; empty: the FourCC says it
    std::string audioCodec;
    // The pictures' times do not follow one rate: frame n is then the
    // picture shown at n / the average rate.
    bool variableFrameRate = false;
    int interlaced = -1;     // as the container or codec says; -1 unknown
    int aspectNumerator = 0; // display aspect; 0 when unknown
    int aspectDenominator = 0;
    // Degrees the pictures are turned clockwise for display (the display
    // matrix): 0, 90, 180 or 270. The display aspect above is the turned
    // picture's.
    int rotation = 0;
};

class AviFile {
public:
    virtual ~AviFile() = default;
    virtual MediaFacts facts() const { return {}; }
    // Opens read-only; null when the file cannot be opened or is not an AVI
    // file the reader understands (then *error, when given, says why).
    // Opening costs time and memory in proportion to the file's size at
    // most, and running out of memory is a null result, never an exception.
    static std::unique_ptr<AviFile> open(const std::string& path, std::string* error = nullptr);

    virtual const AviFileInfo& info() const = 0;
    // The index-th stream of the type (kStreamTypeVideo / kStreamTypeAudio),
    // or null. Owned by the file. Only the first video and the first audio
    // stream are indexed; later ones keep their headers and formats but hold
    // no frames or samples (length 0).
    virtual AviStream* getStream(std::uint32_t type, int index) = 0;
};

} // namespace kestrel
