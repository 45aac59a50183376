// SPDX-License-Identifier: GPL-2.0-or-later
// Names the word a user mistyped for a command, with the nearest command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace kestrel::cli {

// The edit distance of two words (insertions, deletions, substitutions and
// swaps of neighbours each count one).
int editDistance(std::string_view a, std::string_view b);
// The word of `words` nearest to `word`, or empty when none is near enough
// to be a likely typing slip.
std::string nearestWord(std::string_view word, const std::vector<std::string>& words);

struct UnknownWord {
    std::string word;    // as typed
    std::string parent;  // "" for a top-level command, else e.g. "jobs"
    std::string nearest; // the nearest command, or empty
    std::string choices; // "probe, sample, convert, jobs"
};

// The first word of the command line that stands where a command (or a
// subcommand of one) must stand and names none; options are stepped over
// with their values, as `app` declares them.
std::optional<UnknownWord> findUnknownWord(const CLI::App& app, int argc, const char* const* argv);

// The first option on the command line ("--profil", "-Z"; a value after
// "=" left out) that neither its command nor a command above it declares,
// with the nearest option they do declare; word is empty when there is none.
// Bundled short flags ("-yq") are taken as known.
UnknownWord findUnknownOption(const CLI::App& app, int argc, const char* const* argv);

} // namespace kestrel::cli
