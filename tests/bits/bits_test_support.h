// SPDX-License-Identifier: GPL-2.0-or-later
// Memory sinks and sources for the bit writer and reader tests, and the seed
// every random test prints (KESTREL_TEST_SEED replays one).
#pragma once

#include "bits/byte_io.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace kestrel::bits::testing {

inline std::uint32_t testSeed()
{
    static const std::uint32_t seed = [] {
        if (const char* text = std::getenv("KESTREL_TEST_SEED"))
            return std::uint32_t(std::strtoul(text, nullptr, 0));
        return std::random_device{}();
    }();
    return seed;
}

// Prints the seed once per test so that a failure can be replayed.
inline std::uint32_t announceSeed()
{
    const std::uint32_t seed = testSeed();
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    std::printf("seed %u (replay with KESTREL_TEST_SEED=%u)\n", seed, seed);
    return seed;
}

// Keeps every byte, and the size of each write, so tests can see when the
// writer hands its buffer over.
class MemorySink final : public ByteSink {
public:
    bool write(const std::uint8_t* data, std::size_t size) override
    {
        if (refuse)
            return false;
        bytes.insert(bytes.end(), data, data + size);
        writes.push_back(size);
        return true;
    }
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> writes;
    bool refuse = false;
};

// Hands out its bytes as a file would: whole requests until the data ends.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> data) : m_data(std::move(data)) {}
    std::size_t read(std::uint8_t* out, std::size_t size) override
    {
        const std::size_t n = std::min(size, m_data.size() - m_next);
        std::copy(m_data.begin() + std::ptrdiff_t(m_next),
                  m_data.begin() + std::ptrdiff_t(m_next + n), out);
        m_next += n;
        ++reads;
        return n;
    }
    int reads = 0;

private:
    std::vector<std::uint8_t> m_data;
    std::size_t m_next = 0;
};

} // namespace kestrel::bits::testing
