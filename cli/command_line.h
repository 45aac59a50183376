// SPDX-License-Identifier: GPL-2.0-or-later
// The command line: one table of commands and options (CLI11), from which
// --help, the shell completion and the manual page are made, and the run of
// the command it names.
#pragma once

#include <memory>

namespace CLI {
class App;
}

namespace kestrel::cli {

class CommandLine {
public:
    CommandLine();
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // The table of commands and options, as --help shows it.
    const CLI::App& app() const;
    // Parses the arguments and runs the command; the exit status.
    int run(int argc, char** argv);

private:
    struct Values;
    std::unique_ptr<Values> m_values;
};

} // namespace kestrel::cli
