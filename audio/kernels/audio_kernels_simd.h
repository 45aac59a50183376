// SPDX-License-Identifier: GPL-2.0-or-later
// The x86 audio kernel sets, one per instruction-set level; each overwrites
// the slots it has. Built on x86-64 only.
#pragma once

#include "audio/kernels/audio_kernels.h"

namespace kestrel {

void fillSse2AudioKernels(AudioKernels& kernels);
void fillAvx2AudioKernels(AudioKernels& kernels);

// The SSE2 loops from a point on, for the AVX2 set to finish what its
// four-wide loops leave: the butterfly stages from block length le down,
// and the lines from j on.
void butterfliesSse2From(double* re, double* im, int size, const double* cosine, const double* sine,
                         int le);
void predictLinesSse2From(const psycho_loops::Lines& lines, int j, int count, int floorLines);

} // namespace kestrel
