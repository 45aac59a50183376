// SPDX-License-Identifier: GPL-2.0-or-later
// The commands that lead from finished streams to a disc: verify checks
// .mpg files as a player and a drive meet them, disc makes a Video CD
// image of jobs and files.
#pragma once

#include "cli/commands.h"

#include <string>
#include <vector>

namespace kestrel::cli {

struct VerifyOptions {
    std::vector<std::string> files;
    bool json = false;
};
// A verdict line per file; 0 only when every file is a clean stream.
int runVerify(const VerifyOptions& options);

} // namespace kestrel::cli
