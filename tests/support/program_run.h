// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a program the way a user's shell would, without a shell: the
// arguments as given, stdin from /dev/null, stdout and stderr collected.
#pragma once

#include <string>
#include <vector>

namespace kestrel::testing {

struct ProgramOutcome {
    int status = -1; // exit status, 128 + signal when killed, -1 when it never ran
    std::string out; // stdout
    std::string err; // stderr
};

// `extraEnvironment` entries ("NAME=value") come before the test's own
// environment, so they win over it.
ProgramOutcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& extraEnvironment = {});

} // namespace kestrel::testing
