// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/command_words.h"

#include <CLI/CLI.hpp>
#include <algorithm>

namespace kestrel::cli {

int editDistance(std::string_view a, std::string_view b)
{
    // Optimal string alignment distance.
    std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
    // d[i][j] is the distance between the first i letters of a and the first j of b, so the
    // borders are plain deletions and insertions.
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = int(i);
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = int(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Without this case "porbe" for "probe" would cost two substitutions; the swap brings
            // it to 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string nearestWord(std::string_view word, const std::vector<std::string>& words)
{
    std::string best;
    int bestDistance = 0;
    for (const std::string& candidate : words) {
        // A prefix of a command ("conv") is as good as a slip.
        const int distance = candidate.compare(0, word.size(), word) == 0 && !word.empty()
                                 ? 1
                                 : editDistance(word, candidate);
        // The strict comparison keeps the earlier candidate on a tie.
        if (best.empty() || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    // One slip is allowed per three letters of the shorter word, and at least one: "convrt"
    // against "convert" may differ by 2 and differs by 1, while "xyz" against "add" may differ by
    // 1 and differs by 3, so nothing is suggested.
    const int allowed = std::max(1, int(std::min(word.size(), best.size())) / 3);
    return bestDistance <= allowed ? best : std::string();
}

std::optional<UnknownWord> findUnknownWord(const CLI::App& app, int argc, const char* const* argv)
{
    const CLI::App* at = &app;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            return std::nullopt;
        if (arg.size() > 1 && arg[0] == '-') {
            if (arg.find('=') != std::string::npos)
                continue;
            // An option of this command or of a command above it: step over
            // its value.
            for (const CLI::App* owner = at; owner; owner = owner->get_parent()) {
                const CLI::Option* option = owner->get_option_no_throw(arg);
                if (option) {
                    // A flag expects no items and takes no value; skipping after it would swallow
                    // the command that follows.
                    if (option->get_items_expected_min() > 0 && !option->get_positional())
                        ++i;
                    break;
                }
            }
            continue;
        }
        const auto subcommands = at->get_subcommands([](const CLI::App*) { return true; });
        if (subcommands.empty())
            return std::nullopt; // a leaf command's own arguments
        bool found = false;
        std::vector<std::string> names; // the listed ones (hidden commands have no group)
        for (const CLI::App* sub : subcommands) {
            if (sub->get_name() == arg) {
                at = sub;
                path += (path.empty() ? "" : " ") + arg;
                found = true;
                break;
            }
            // A hidden command is matched above but is not offered as a choice.
            if (!sub->get_group().empty())
                names.push_back(sub->get_name());
        }
        if (found)
            continue;
        UnknownWord unknown;
        unknown.word = arg;
        unknown.parent = path;
        unknown.nearest = nearestWord(arg, names);
        for (const std::string& name : names)
            unknown.choices += (unknown.choices.empty() ? "" : ", ") + name;
        return unknown;
    }
    return std::nullopt;
}

UnknownWord findUnknownOption(const CLI::App& app, int argc, const char* const* argv)
{
    const CLI::App* at = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) {
            // A command word moves on to that command.
            for (const CLI::App* sub : at->get_subcommands([](const CLI::App*) { return true; })) {
                if (sub->get_name() == arg) {
                    at = sub;
                    break;
                }
            }
            continue;
        }
        const bool longName = arg[1] == '-';
        if (!longName && arg.size() > 2)
            continue; // bundled flags or a short option with its value
        const std::string name = arg.substr(0, arg.find('='));
        const CLI::Option* option = nullptr;
        std::vector<std::string> names;
        for (const CLI::App* owner = at; owner && !option; owner = owner->get_parent()) {
            option = owner->get_option_no_throw(name);
            for (const CLI::Option* declared : owner->get_options()) {
                for (const std::string& longOne : declared->get_lnames())
                    names.push_back("--" + longOne);
            }
        }
        if (option) {
            if (option->get_items_expected_min() > 0 && !option->get_positional() &&
                arg.find('=') == std::string::npos)
                ++i;
            continue;
        }
        UnknownWord unknown;
        unknown.word = name;
        if (longName) {
            std::vector<std::string> bare;
            for (const std::string& n : names)
                bare.push_back(n.substr(2));
            const std::string nearest = nearestWord(name.substr(2), bare);
            unknown.nearest = nearest.empty() ? std::string() : "--" + nearest;
        }
        return unknown;
    }
    return {};
}

} // namespace kestrel::cli
