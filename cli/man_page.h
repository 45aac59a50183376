// SPDX-License-Identifier: GPL-2.0-or-later
// The manual page kestrel(1), written by the program: its synopsis, commands
// and options come from the same table as --help and the shell completion,
// so the three cannot disagree (the build installs the page).
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace kestrel::cli {

// The whole page in roff (man macros), titled with the version and release
// date the build gives.
std::string manPage(const CLI::App& app);

} // namespace kestrel::cli
