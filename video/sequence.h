// SPDX-License-Identifier: GPL-2.0-or-later
// The video stage: parameters, the stream file, the picture buffers and the
// sequence loop that codes every picture in coding order (I, P and B
// pictures in groups of pictures).
#pragma once

#include <algorithm>
#include <functional>
#include <string>

namespace kestrel {

class VideoEncoder;
struct ConversionContext;
struct Picture;

// Called after each picture has been reconstructed, with its display
// number: lets tests compare the encoder's own reconstruction with a
// decoder's output.
using ReconstructionObserver =
    std::function<void(const VideoEncoder& encoder, int displayNumber, const Picture& picture)>;

// Most threads the video stage uses (ConversionContext::threads is cut to
// it): beyond a few, threads only wait for rows.
inline constexpr int kMaxVideoThreads = 16;

// The picture order of the sequence loop, by coding-order index i, for groups
// of n pictures with m pictures from one reference picture to the next:
// whether picture i is a B picture, and the index of the I picture that
// starts its group (picture i is an I picture when it is that one).
inline bool isBPicture(int i, int m)
{
    return i > 0 && (i - 1) % m != 0;
}
inline int groupStartOf(int i, int n, int m)
{
    return std::max(0, n * ((i + m - 1) / n) - m + 1);
}

// The stage's entry: writes the video elementary stream to `path`. Returns 1
// when the stream was written (also after a stop or a failed frame read,
// which end the sequence early), 0 when the stage ended before.
int EncodeVideoStream(VideoEncoder& encoder, const std::string& path, ConversionContext& context,
                      const ReconstructionObserver& observer = {});

// Sizes and every buffer of the loop; 1, or 0 after the "new
// failed" box.
int InitVideoBuffers(VideoEncoder& encoder);
void releaseVideoBuffers(VideoEncoder& encoder);

// The sequence loop.
void EncodeSequence(VideoEncoder& encoder, const ReconstructionObserver& observer = {});

} // namespace kestrel
