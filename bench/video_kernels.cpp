// SPDX-License-Identifier: GPL-2.0-or-later
// The seven pixel kernels in both sets, on the block sizes the encoder uses:
// 16x16 measures with a plane stride of 352 and all four half-sample cases,
// 8x8 prediction error and both transforms; and the exact quantisers.
//
// Compare BM_<kernel>/plain with BM_<kernel>/sse2 and /avx2 (reported as
// items/s; one item = one call).

#include "video/kernels/kernel_table.h"
#include "video/video_tables.h"

#include <array>
#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace {

using kestrel::KernelTable;

// Times the kernels of one KernelTable on fixed pseudo-random data, so both sets work on the same
// input. A benchmark picks its set from range(0) and, where the kernel interpolates, its
// half-sample case from range(1). The plane kernels walk along the top rows of the shared planes,
// while the transforms work on a small local block. Label runs after the timed loop, because it
// reports the iterations completed. The registrations at the end must supply as many arguments as
// the benchmark reads.
constexpr int kStride = 352;
constexpr int kRows = 64;

// ref is uniform noise; ref2 stays within 4 of it and cur within 8, so the blocks compared differ
// little, as after a good prediction. The sums wrap to 8 bits: 254 + 6 = 260 is stored as 4, so a
// few samples differ widely. The fixed seed repeats the same planes in each run.
struct Planes {
    std::vector<std::uint8_t> ref, ref2, cur;
    Planes() : ref(kStride * kRows), ref2(kStride * kRows), cur(kStride * kRows)
    {
        std::mt19937 rng(1);
        for (std::size_t i = 0; i < ref.size(); ++i) {
            ref[i] = std::uint8_t(rng());
            ref2[i] = std::uint8_t(ref[i] + int(rng() % 9) - 4);
            cur[i] = std::uint8_t(ref[i] + int(rng() % 17) - 8);
        }
    }
};

const Planes& sharedPlanes()
{
    static const Planes planes;
    return planes;
}

KernelTable set(const benchmark::State& state)
{
    // 0 plain, 1 SSE2, 2 AVX2.
    const unsigned levels[] = {kestrel::kCpuFlagsPlain, kestrel::kCpuFlagSse2,
                               kestrel::kCpuFlagSse2 | kestrel::kCpuFlagAvx2};
    return kestrel::selectKernels(levels[state.range(0)]);
}

void label(benchmark::State& state)
{
    const char* names[] = {"plain", "sse2", "avx2"};
    state.SetLabel(names[state.range(0)]);
    state.SetItemsProcessed(state.iterations());
}

// range(1): half-sample flags hx + 2 hy.
void BM_sse16(benchmark::State& state)
{
    const KernelTable k = set(state);
    const Planes& p = sharedPlanes();
    const int hx = int(state.range(1) & 1), hy = int(state.range(1) >> 1);
    int offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(k.sse16(&p.ref[std::size_t(offset) + 1],
                                         &p.cur[std::size_t(offset)], kStride, hx, hy, 16));
        offset = (offset + 16) % 256;
    }
    label(state);
}

void BM_bidirSse16(benchmark::State& state)
{
    const KernelTable k = set(state);
    const Planes& p = sharedPlanes();
    const int hx = int(state.range(1) & 1), hy = int(state.range(1) >> 1);
    int offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            k.bidirSse16(&p.ref[std::size_t(offset)], &p.ref2[std::size_t(offset) + 3],
                         &p.cur[std::size_t(offset)], kStride, hx, hy, hy, hx, 16));
        offset = (offset + 16) % 256;
    }
    label(state);
}

void BM_variance16(benchmark::State& state)
{
    const KernelTable k = set(state);
    const Planes& p = sharedPlanes();
    int offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(k.variance16(&p.cur[std::size_t(offset)], kStride));
        offset = (offset + 16) % 256;
    }
    label(state);
}

void BM_subPred8(benchmark::State& state)
{
    const KernelTable k = set(state);
    const Planes& p = sharedPlanes();
    alignas(16) std::int16_t blk[64];
    int offset = 0;
    for (auto _ : state) {
        k.subPred8(&p.ref[std::size_t(offset)], &p.cur[std::size_t(offset)], kStride, blk);
        benchmark::DoNotOptimize(blk);
        benchmark::ClobberMemory();
        offset = (offset + 8) % 256;
    }
    label(state);
}

// range(1): half-sample flags; full-sample calls pass a distlim the block
// never reaches, as for the first candidate of a search.
void BM_sad16(benchmark::State& state)
{
    const KernelTable k = set(state);
    const Planes& p = sharedPlanes();
    const int hx = int(state.range(1) & 1), hy = int(state.range(1) >> 1);
    int offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(k.sad16(&p.ref[std::size_t(offset) + 1],
                                         &p.cur[std::size_t(offset)], kStride, hx, hy, 16, 65536));
        offset = (offset + 16) % 256;
    }
    label(state);
}

std::array<std::int16_t, 64> residualBlock()
{
    std::array<std::int16_t, 64> b;
    std::mt19937 rng(3);
    for (auto& v : b)
        v = std::int16_t(int(rng() % 61) - 30);
    return b;
}

void BM_fdct8x8(benchmark::State& state)
{
    const KernelTable k = set(state);
    const auto source = residualBlock();
    alignas(16) std::int16_t blk[64];
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), blk);
        k.fdct8x8(blk);
        benchmark::DoNotOptimize(blk);
        benchmark::ClobberMemory();
    }
    label(state);
}

void BM_idct8x8(benchmark::State& state)
{
    const KernelTable k = set(state);
    // Typical dequantised content: DC and a few low-frequency values (the
    // plain inverse skips all-zero rows and columns).
    std::array<std::int16_t, 64> source{};
    source[0] = 300;
    source[1] = -45;
    source[8] = 31;
    source[9] = 11;
    source[2] = -7;
    source[16] = 5;
    alignas(16) std::int16_t blk[64];
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), blk);
        k.idct8x8(blk);
        benchmark::DoNotOptimize(blk);
        benchmark::ClobberMemory();
    }
    label(state);
}

void BM_idct8x8Dense(benchmark::State& state)
{
    const KernelTable k = set(state);
    std::array<std::int16_t, 64> source;
    std::mt19937 rng(5);
    for (auto& v : source)
        v = std::int16_t(int(rng() % 401) - 200);
    alignas(16) std::int16_t blk[64];
    for (auto _ : state) {
        std::copy(source.begin(), source.end(), blk);
        k.idct8x8(blk);
        benchmark::DoNotOptimize(blk);
        benchmark::ClobberMemory();
    }
    label(state);
}

// The quality tuning's exact quantisers on transformed blocks: an intra
// block (large DC, AC falling off with frequency) under the default intra
// matrix, and a residual block, at quantizer_scale 4.
std::array<std::int16_t, 64> transformedBlock(int dc, int spread)
{
    std::array<std::int16_t, 64> b;
    std::mt19937 rng(7);
    for (int i = 0; i < 64; ++i) {
        const int reach = spread / (1 + (i % 8) + (i / 8));
        b[std::size_t(i)] = std::int16_t(int(rng() % std::uint32_t(2 * reach + 1)) - reach);
    }
    b[0] = std::int16_t(dc);
    return b;
}

void BM_quantIntraExact(benchmark::State& state)
{
    const KernelTable k = set(state);
    const auto source = transformedBlock(1100, 400);
    alignas(16) std::int16_t out[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            k.quantIntraExact(source.data(), out, 0, kestrel::kDefaultIntraQuantMatrix.data(), 8));
        benchmark::ClobberMemory();
    }
    label(state);
}

void BM_quantNonIntraExact(benchmark::State& state)
{
    const KernelTable k = set(state);
    const auto source = transformedBlock(60, 120);
    alignas(16) std::int16_t out[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(k.quantNonIntraExact(source.data(), out, 8));
        benchmark::ClobberMemory();
    }
    label(state);
}

// A residual block that quantises to nothing (the usual case, which the
// kernels leave early).
void BM_quantNonIntraExactEmpty(benchmark::State& state)
{
    const KernelTable k = set(state);
    const auto source = transformedBlock(-5, 7);
    alignas(16) std::int16_t out[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(k.quantNonIntraExact(source.data(), out, 8));
        benchmark::ClobberMemory();
    }
    label(state);
}

void bothSetsAndHalfSamples(benchmark::internal::Benchmark* b)
{
    for (int set = 0; set <= 1; ++set)
        for (int flags = 0; flags < 4; ++flags)
            b->Args({set, flags});
}

void bothSets(benchmark::internal::Benchmark* b)
{
    b->Arg(0);
    const unsigned levels = kestrel::detectedCpuFlags() & kestrel::builtKernelFlags();
    if ((levels & kestrel::kCpuFlagSse2) != 0)
        b->Arg(1);
    if ((levels & kestrel::kCpuFlagAvx2) != 0)
        b->Arg(2);
}

BENCHMARK(BM_sse16)->Apply(bothSetsAndHalfSamples);
BENCHMARK(BM_bidirSse16)->Apply(bothSetsAndHalfSamples);
BENCHMARK(BM_variance16)->Apply(bothSets);
BENCHMARK(BM_subPred8)->Apply(bothSets);
BENCHMARK(BM_sad16)->Apply(bothSetsAndHalfSamples);
BENCHMARK(BM_fdct8x8)->Apply(bothSets);
BENCHMARK(BM_idct8x8)->Apply(bothSets);
BENCHMARK(BM_idct8x8Dense)->Apply(bothSets);
BENCHMARK(BM_quantIntraExact)->Apply(bothSets);
BENCHMARK(BM_quantNonIntraExact)->Apply(bothSets);
BENCHMARK(BM_quantNonIntraExactEmpty)->Apply(bothSets);

} // namespace

BENCHMARK_MAIN();
