// SPDX-License-Identifier: GPL-2.0-or-later
// Where the AVI reader takes its bytes from: a file read by offset (never
// loaded whole), or a block of memory (used by the fuzz target).
#pragma once

#include "avi/avi_file.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrel {

class AviByteSource {
public:
    virtual ~AviByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly size bytes at offset; false when they are not all there.
    virtual bool readAt(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

std::unique_ptr<AviByteSource> openAviFileSource(const std::string& path, std::string* error);
std::unique_ptr<AviByteSource> makeAviMemorySource(const std::uint8_t* data, std::size_t size);

// Where the reader took a file's chunk list from (for tests and diagnostics).
enum class AviIndexSource { OpenDml, Idx1, Scan };
AviIndexSource indexSourceOf(const AviFile& file);

// Opens an AVI from any byte source; AviFile::Open is this on a file.
std::unique_ptr<AviFile> openAvi(std::unique_ptr<AviByteSource> source, std::string* error);

} // namespace kestrel
