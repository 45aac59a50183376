// SPDX-License-Identifier: GPL-2.0-or-later
// The x86 kernel sets, one per instruction-set level. Each overwrites the
// slots it has; selectKernels() calls them in order, stopping at the first
// level the processor lacks. Built on x86-64 only.
#pragma once

#include "video/kernels/kernel_table.h"

namespace kestrel {

// SSE2 (kernels_sse2.cpp, kernels_sse2_convert.cpp).
void fillSse2Kernels(KernelTable& table);
void fillSse2ConversionKernels(KernelTable& table);
// AVX2 (kernels_avx2.cpp, the only file built with AVX2 enabled).
void fillAvx2Kernels(KernelTable& table);

} // namespace kestrel
