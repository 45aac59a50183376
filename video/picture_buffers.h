// SPDX-License-Identifier: GPL-2.0-or-later
// The video stage's pictures: allocated once per job, then passed between
// roles (the newer reference becomes the older one) by swapping plane
// pointers, never by copying samples.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrel {

struct PictureGeometry;

// Three planes of one picture: Y is codedWidth x codedHeight, Cb and Cr are
// chromaWidth x chromaHeight, rows top to bottom, stride = plane width.
// The planes belong to a PictureBuffers; swapping two Pictures swaps the
// roles of their buffers.
struct Picture {
    std::uint8_t* plane[3] = {nullptr, nullptr, nullptr};
};

// Who writes what: the frame input writes the sources (through readAhead()
// or the source being coded) and its chroma work planes; prediction writes
// prediction(); the reconstruction writes the current reference. Motion
// search and prediction read the older and newer pairs.
class PictureBuffers {
public:
    PictureBuffers() = default;
    PictureBuffers(const PictureBuffers&) = delete;
    PictureBuffers& operator=(const PictureBuffers&) = delete;

    // Every picture of the stage and the two chroma work planes, zeroed;
    // false (nothing held) when the memory is not there.
    bool allocate(const PictureGeometry& geometry);
    // The prediction picture alone: for a second picture coded beside the
    // stage's, which shares the stage's other pictures (shareReferences).
    bool allocatePrediction(const PictureGeometry& geometry);
    void release();

    // ---- Roles ---------------------------------------------------------------
    // Reconstructions and sources of the older and newer reference picture
    // (forward and backward prediction of a B picture) and of a B picture.
    Picture& oldReference() { return m_oldReference; }
    Picture& newReference() { return m_newReference; }
    Picture& auxReference() { return m_auxReference; }
    Picture& oldSource() { return m_oldSource; }
    Picture& newSource() { return m_newSource; }
    Picture& auxSource() { return m_auxSource; }
    const Picture& oldReference() const { return m_oldReference; }
    const Picture& newReference() const { return m_newReference; }
    const Picture& oldSource() const { return m_oldSource; }
    const Picture& newSource() const { return m_newSource; }
    // Where the next source picture is read while the current one is coded
    // (several threads); swapped with the picture it becomes.
    Picture& readAhead() { return m_readAhead; }
    // The motion-compensated prediction of the picture being coded.
    Picture& prediction() { return m_prediction; }
    const Picture& prediction() const { return m_prediction; }
    // Full-resolution Cb (0) and Cr (1) work planes of the frame input,
    // codedWidth x codedHeight each.
    std::uint8_t* chromaWork(int c) const { return m_chromaWork[c]; }

    // ---- The picture being coded ---------------------------------------------
    // Its source and the reconstruction it is coded into (the B pair for a
    // B picture, the newer pair otherwise); null before the first picture.
    Picture& currentSource() { return *m_currentSource; }
    Picture& currentReference() { return *m_currentReference; }
    const Picture& currentSource() const { return *m_currentSource; }
    const Picture& currentReference() const { return *m_currentReference; }

    // A B picture is coded into the B pair.
    void beginBPicture();
    // An I or P picture: the newer reference becomes the older one and the
    // picture is coded into the newer pair.
    void beginReferencePicture();
    // The reference and B pairs of `stage` (their planes, not copies of
    // their samples), for a picture set up beside the stage's.
    void shareReferences(const PictureBuffers& stage);

private:
    Picture m_newReference, m_oldReference, m_auxReference;
    Picture m_newSource, m_oldSource, m_auxSource;
    Picture m_prediction;
    Picture m_readAhead;
    Picture* m_currentReference = nullptr;
    Picture* m_currentSource = nullptr;
    std::uint8_t* m_chromaWork[2] = {nullptr, nullptr};
    std::vector<std::uint8_t> m_storage; // backs every plane this object allocated
};

} // namespace kestrel
