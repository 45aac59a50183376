// SPDX-License-Identifier: GPL-2.0-or-later
// Shell completion scripts for bash and zsh, made from the command line's
// own table of commands and options (cmake --install puts them in place).
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace kestrel::cli {

// The script for "bash" or "zsh"; empty for another shell.
std::string completionScript(const CLI::App& app, const std::string& shell);

} // namespace kestrel::cli
