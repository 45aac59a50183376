// SPDX-License-Identifier: GPL-2.0-or-later
// Frame input: maps a display number to a source frame, fetches it through
// the frame reader, replaces unreadable frames, hands I and P pictures to the
// preview and brings the source to the coded planes: RGB frames (8-bit
// palettised, 16-bit 5-5-5, 24-bit, 32-bit) converted to full-range Y, Cb,
// Cr, YUV pictures taken as decoded at the levels the tuning codes; either
// cut or padded around the centre to the coded size, or scaled into it with
// the display aspect kept (fit, fill).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrel {

class VideoEncoder;
struct EncoderSettings;
struct KernelTable;
struct SourceMedia;
struct VideoSequence;
struct Picture;
struct BitmapInfoHeader;

// Where the parts of a fetched packed DIB lie.
struct DibFrame {
    const BitmapInfoHeader* header = nullptr;
    const std::uint8_t* palette = nullptr; // 8-bit frames: 4 bytes an entry (B, G, R, 0)
    int paletteEntries = 0;
    const std::uint8_t* pixels = nullptr; // bottom row first
    int width = 0;
    int height = 0;
    int bitCount = 0;
    int stride = 0; // bytes per row, a multiple of 4
};

// Fills `frame` from a packed DIB; false when the header is not one of the
// four depths or its sizes are not usable.
bool describeDib(const std::uint8_t* dib, DibFrame* frame);

// Source frame shown as output picture n: truncate(n / ratio).
int sourceFrameFor(int pictureNumber, float frameRateRatio);

// Coded planes a frame is converted into.
struct PlaneTargets {
    std::uint8_t* y = nullptr;  // codedWidth x codedHeight
    std::uint8_t* cb = nullptr; // codedWidth/2 x codedHeight/2
    std::uint8_t* cr = nullptr;
    std::uint8_t* workCb = nullptr; // full-resolution work planes, codedWidth x codedHeight
    std::uint8_t* workCr = nullptr;
    int codedWidth = 0;
    int codedHeight = 0;
    int verticalSize = 0; // vertical centring is measured against this, not codedHeight
    // When set, a narrower frame is centred in this width (the displayed
    // one) rather than in codedWidth, so the padding columns fall right of
    // the display.
    int horizontalSize = 0;
};

// Converts one frame: cut or pad around the centre, colour conversion by
// depth, 4:2:0 subsampling, with the encoder's kernels.
void convertFrame(const KernelTable& kernels, const DibFrame& frame, const PlaneTargets& target);

// Fills a picture with black (Y 0, Cb Cr 128).
void fillBlack(const KernelTable& kernels, const PlaneTargets& target);

// Cuts or pads a 4:2:0 picture of 8-bit samples (already at the coded
// levels) around the centre into the target, as convertFrame places a frame;
// `black` is the luma of the padding.
// The planes may hold only a part of the picture: its samples from column
// `left`, row `top` on (both even; chroma from left / 2, top / 2), enough of
// them for the part that is kept.
struct YuvPlanesView {
    const std::uint8_t* plane[3] = {};
    std::size_t stride[3] = {};
    int width = 0; // even, of the whole picture
    int height = 0;
    int left = 0;
    int top = 0;
};
void placeCropped(const YuvPlanesView& picture, const PlaneTargets& target, std::uint8_t black);

// Full-range conversion of one pixel by depth, as the frame conversion does
// it (exposed for tests).
struct Ycc {
    int y, cb, cr;
};
Ycc convertRgb24(int r, int g, int b);
Ycc convertRgb32(int r, int g, int b);
Ycc convertRgb555(std::uint16_t pixel);

// Reads output picture `displayNumber` (firstFrame already added) into
// `target`. Unreadable frames are replaced by the previous good frame and
// counted when ignoreReadErrors is set; when even that frame cannot be
// fetched the picture is black (also counted). With ignoreReadErrors 0 the
// two texts are logged, the failure is reported and false is returned: the
// caller ends the sequence.
bool ReadPicture(VideoEncoder& encoder, int displayNumber, Picture& target);

// ReadPicture in two halves, so that the fetch and the conversion can run
// ahead on another thread while the stage's thread does the reporting, in
// picture order. fetchPicture touches the frame reader, the source's last
// good frame, the target and the chroma work planes, and never the reporter
// or the counters.
struct PictureRead {
    int displayNumber = 0;
    bool failed = false;   // unreadable and read errors are not ignored: target untouched
    bool replaced = false; // unreadable, replaced by the last good frame or by black
    DibFrame frame;        // the frame converted (header null for black or a YUV
                           // picture); valid until the frame reader's next fetch
    bool converted = false; // the target holds a source picture (not black)
    const Picture* target = nullptr;
};
// What fetchPicture works with: the job's source (its reader and last good
// frame), its settings, the sequence, the kernels, the chroma work planes and
// the tuning's levels.
struct PictureInput {
    SourceMedia& source;
    const EncoderSettings& settings;
    const VideoSequence& sequence;
    const KernelTable& kernels;
    std::uint8_t* chromaWork[2];
    bool studioLevels;
};
PictureInput pictureInput(VideoEncoder& encoder);
void fetchPicture(const PictureInput& input, int displayNumber, Picture& target, PictureRead* read);
// The logs and the failure of a failed read, the count of a replaced frame,
// the preview of an I or P picture; false when the caller must end the
// sequence.
bool finishPicture(VideoEncoder& encoder, const PictureRead& read);

} // namespace kestrel
