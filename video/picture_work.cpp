// SPDX-License-Identifier: GPL-2.0-or-later
#include "video/picture_work.h"

#include <new>

namespace kestrel {

bool PictureWork::allocate(int macroblocks, bool motionFields)
{
    const std::size_t count = std::size_t(macroblocks);
    try {
        m_macroblocks.assign(count, MacroblockInfo{});
        m_blocks.assign(count * std::size_t(kBlocksPerMacroblock), CoefficientBlock{});
        if (motionFields) {
            m_motionField.assign(4 * count, 0);
            m_previousMotionField.assign(4 * count, 0);
        }
    } catch (const std::bad_alloc&) {
        release();
        return false;
    }
    return true;
}

void PictureWork::release()
{
    std::vector<MacroblockInfo>().swap(m_macroblocks);
    std::vector<CoefficientBlock>().swap(m_blocks);
    std::vector<std::int32_t>().swap(m_motionField);
    std::vector<std::int32_t>().swap(m_previousMotionField);
}

void PictureWork::swapDecisions(PictureWork& other)
{
    m_macroblocks.swap(other.m_macroblocks);
    m_blocks.swap(other.m_blocks);
}

} // namespace kestrel
