// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/picture_buffers.h"

#include "video/video_sequence.h"

#include <new>
#include <utility>

namespace kestrel {

namespace {

struct PlaneSizes {
    std::size_t luma = 0;
    std::size_t chroma = 0;
    std::size_t picture() const { return luma + 2 * chroma; }
};

PlaneSizes planeSizes(const PictureGeometry& g)
{
    return {std::size_t(g.codedWidth) * std::size_t(g.codedHeight),
            std::size_t(g.chromaWidth) * std::size_t(g.chromaHeight)};
}

std::uint8_t* placePicture(Picture& picture, std::uint8_t* p, const PlaneSizes& sizes)
{
    picture.plane[0] = p;
    picture.plane[1] = p + sizes.luma;
    picture.plane[2] = p + sizes.luma + sizes.chroma;
    return p + sizes.picture();
}

} // namespace

bool PictureBuffers::allocate(const PictureGeometry& geometry)
{
    const PlaneSizes sizes = planeSizes(geometry);
    try {
        // Eight pictures and the two full-resolution chroma work planes.
        m_storage.assign(8 * sizes.picture() + 2 * sizes.luma, 0);
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
    std::uint8_t* p = m_storage.data();
    for (Picture* picture : {&m_newReference, &m_oldReference, &m_auxReference, &m_newSource,
                             &m_oldSource, &m_auxSource, &m_prediction, &m_readAhead})
        p = placePicture(*picture, p, sizes);
    m_chromaWork[0] = p;
    m_chromaWork[1] = p + sizes.luma;
    return true;
}

bool PictureBuffers::allocatePrediction(const PictureGeometry& geometry)
{
    const PlaneSizes sizes = planeSizes(geometry);
    try {
        m_storage.assign(sizes.picture(), 0);
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
    placePicture(m_prediction, m_storage.data(), sizes);
    return true;
}

void PictureBuffers::release()
{
    std::vector<std::uint8_t>().swap(m_storage);
    for (Picture* picture : {&m_newReference, &m_oldReference, &m_auxReference, &m_newSource,
                             &m_oldSource, &m_auxSource, &m_prediction, &m_readAhead})
        *picture = Picture{};
    m_chromaWork[0] = m_chromaWork[1] = nullptr;
    m_currentReference = m_currentSource = nullptr;
}

void PictureBuffers::beginBPicture()
{
    m_currentReference = &m_auxReference;
    m_currentSource = &m_auxSource;
}

void PictureBuffers::beginReferencePicture()
{
    std::swap(m_oldReference, m_newReference);
    std::swap(m_oldSource, m_newSource);
    m_currentReference = &m_newReference;
    m_currentSource = &m_newSource;
}

void PictureBuffers::shareReferences(const PictureBuffers& stage)
{
    m_newReference = stage.m_newReference;
    m_oldReference = stage.m_oldReference;
    m_auxReference = stage.m_auxReference;
    m_newSource = stage.m_newSource;
    m_oldSource = stage.m_oldSource;
    m_auxSource = stage.m_auxSource;
}

} // namespace kestrel
