// SPDX-License-Identifier: GPL-2.0-or-later
// How many terminal columns a UTF-8 text takes: wide (East Asian) characters
// take two, combining marks and zero-width characters none, every other
// character one. Bytes that are not UTF-8 take one each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel::cli {

std::size_t displayWidth(std::string_view text);
// The text cut to at most `width` columns, whole characters only, with
// "…" at the end when it was cut.
std::string truncateToWidth(std::string_view text, std::size_t width);
// The text followed by spaces up to `width` columns (unchanged when wider).
std::string padToWidth(std::string text, std::size_t width);

} // namespace kestrel::cli
