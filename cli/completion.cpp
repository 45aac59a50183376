// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/completion.h"

#include "cli/choice_names.h"

#include <CLI/CLI.hpp>
#include <map>
#include <vector>

namespace kestrel::cli {

namespace {

// One command of the tree: its path ("jobs add"), its subcommands, the
// options it takes (those of the commands above it included, as they are
// accepted after it too) and whether its own arguments are files.
struct Node {
    // Empty for the program itself. Both scripts use it as a case label, so it has to be unique
    // among the nodes.
    std::string path;
    std::vector<std::string> subcommands;
    std::vector<std::string> options;
    bool takesFiles = false;
};

// Walks the tree depth first. `inherited` is passed by value: each command adds its names to its
// own copy and hands that to its subcommands, so siblings do not see each other's options.
void collect(const CLI::App& app, const std::string& path, std::vector<std::string> inherited,
             std::vector<Node>& nodes)
{
    Node node;
    node.path = path;
    for (const CLI::Option* option : app.get_options()) {
        // A positional has no dashed name to offer; it only marks the command as one that
        // completes files.
        if (option->get_positional()) {
            node.takesFiles = true;
            continue;
        }
        for (const std::string& name : option->get_lnames())
            inherited.push_back("--" + name);
        for (const std::string& name : option->get_snames())
            inherited.push_back("-" + name);
    }
    node.options = inherited;
    // The accept-all filter matters: without a filter CLI11 returns just the subcommands parsed in
    // this run.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        // An empty group is how CLI11 hides a subcommand from the help; it is left out here with
        // everything below it.
        if (sub->get_group().empty())
            continue;
        node.subcommands.push_back(sub->get_name());
        collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), inherited,
                nodes);
    }
    // Inserted at the front after the recursion, so a command comes before its subcommands.
    // Siblings end up reversed, which is harmless as their labels differ.
    nodes.insert(nodes.begin(), node);
}

std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const std::string& word : words)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

// The values of the options that take one of a few.
std::map<std::string, std::string> optionValues()
{
    std::vector<std::string> profiles(std::begin(kProfileOptionNames),
                                      std::end(kProfileOptionNames));
    profiles.insert(profiles.end(), std::begin(kVideoCdSystemOptionNames),
                    std::end(kVideoCdSystemOptionNames));
    std::vector<std::string> rates(std::begin(kFrameRateOptionNames),
                                   std::end(kFrameRateOptionNames));
    std::vector<std::string> audio;
    for (int kbps : kAudioRateTable[1])
        audio.push_back(std::to_string(kbps));
    return {{"--profile", joined(profiles)},
            {"--frame-rate", joined(rates)},
            {"--audio-kbps", joined(audio)},
            {"--audio-rate", joined(audio)},
            {"--resample", "repeat filter"},
            {"--tuning", "classic quality"},
            {"--depth", "8 16 24 32"},
            {"--fit", joined({std::begin(kFitChoiceNames), std::end(kFitChoiceNames)})},
            {"--deinterlace",
             joined({std::begin(kDeinterlaceChoiceNames), std::end(kDeinterlaceChoiceNames)})}};
}

// Options whose value is a file, and its pattern ("" for any file).
const std::map<std::string, std::string> kFileOptions = {
    {"-o", "mpg"}, {"--output", "mpg"}, {"--job-list", ""}};
// Options with a value that cannot be completed.
const std::vector<std::string> kFreeOptions = {"--video-kbps", "--crop", "--job",     "--to",
                                               "--size",       "--fps",  "--seconds", "--audio"};

std::string bashScript(const std::vector<Node>& nodes)
{
    std::string s =
        "# bash completion for kestrel\n_kestrel()\n{\n"
        "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "    local path=\"\" w\n"
        "    for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
        "        case \"$path:$w\" in\n";
    for (const Node& node : nodes) {
        for (const std::string& sub : node.subcommands)
            s += "        \"" + node.path + ":" + sub + "\") path=\"" +
                 (node.path.empty() ? sub : node.path + " " + sub) + "\" ;;\n";
    }
    s += "        esac\n    done\n    case \"$prev\" in\n";
    for (const auto& [option, values] : optionValues())
        s += "    " + option + ") COMPREPLY=($(compgen -W \"" + values +
             "\" -- \"$cur\")); return ;;\n";
    for (const auto& [option, pattern] : kFileOptions)
        s += "    " + option + ") COMPREPLY=($(compgen -f " +
             (pattern.empty() ? std::string() : "-X '!*." + pattern + "' ") +
             "-- \"$cur\") $(compgen -d -- \"$cur\")); return ;;\n";
    std::string pattern;
    for (const std::string& option : kFreeOptions)
        pattern += (pattern.empty() ? "" : "|") + option;
    s += "    " + pattern + ") return ;;\n";
    s += "    esac\n    local words=\"\" files=0\n    case \"$path\" in\n";
    for (const Node& node : nodes) {
        std::vector<std::string> words = node.subcommands;
        words.insert(words.end(), node.options.begin(), node.options.end());
        s += "    \"" + node.path + "\") words=\"" + joined(words) +
             "\"; files=" + (node.takesFiles ? "1" : "0") + " ;;\n";
    }
    s += "    esac\n"
         "    if [[ \"$cur\" == -* || $files == 0 ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "    else\n"
         "        COMPREPLY=($(compgen -f -X "
         "'!*.@(avi|mp4|m4v|mov|3gp|mkv|webm|ts|m2ts|mts|mpg|mpeg|vob|flv|wmv|asf|ogv|ogg|dv|AVI|"
         "MP4|M4V|MOV|3GP|MKV|WEBM|TS|M2TS|MTS|MPG|MPEG|VOB|FLV|WMV|ASF|OGV|OGG|DV)' -- \"$cur\") "
         "$(compgen -d -- "
         "\"$cur\"))\n"
         "    fi\n}\n"
         "shopt -s extglob 2>/dev/null\n"
         "complete -o filenames -F _kestrel kestrel\n";
    return s;
}

std::string zshScript(const std::vector<Node>& nodes)
{
    std::string s = "#compdef kestrel\n# zsh completion for kestrel\n"
                    "local cur=${words[CURRENT]} prev=${words[CURRENT-1]} cmdpath=\"\" w\n"
                    "for w in ${words[2,CURRENT-1]}; do\n    case \"$cmdpath:$w\" in\n";
    for (const Node& node : nodes) {
        for (const std::string& sub : node.subcommands)
            s += "    \"" + node.path + ":" + sub + "\") cmdpath=\"" +
                 (node.path.empty() ? sub : node.path + " " + sub) + "\" ;;\n";
    }
    s += "    esac\ndone\ncase $prev in\n";
    for (const auto& [option, values] : optionValues())
        s += "  " + option + ") compadd -- " + values + "; return ;;\n";
    for (const auto& [option, pattern] : kFileOptions)
        s += "  " + option + ") _files" + (pattern.empty() ? "" : " -g '*." + pattern + "'") +
             "; return ;;\n";
    std::string pattern;
    for (const std::string& option : kFreeOptions)
        pattern += (pattern.empty() ? "" : "|") + option;
    s += "  " + pattern + ") return ;;\nesac\nlocal -a choices\nlocal files=0\ncase $cmdpath in\n";
    for (const Node& node : nodes) {
        std::vector<std::string> words = node.subcommands;
        words.insert(words.end(), node.options.begin(), node.options.end());
        s += "  \"" + node.path + "\") choices=(" + joined(words) +
             "); files=" + (node.takesFiles ? "1" : "0") + " ;;\n";
    }
    s += "esac\n"
         "if [[ $cur == -* || $files == 0 ]]; then\n"
         "  compadd -- $choices\n"
         "else\n"
         "  _files -g "
         "'*.(avi|mp4|m4v|mov|3gp|mkv|webm|ts|m2ts|mts|mpg|mpeg|vob|flv|wmv|asf|ogv|ogg|dv|AVI|MP4|"
         "M4V|MOV|3GP|MKV|WEBM|TS|M2TS|MTS|MPG|MPEG|VOB|FLV|WMV|ASF|OGV|OGG|DV)'\n"
         "fi\n";
    return s;
}

} // namespace

std::string completionScript(const CLI::App& app, const std::string& shell)
{
    std::vector<Node> nodes;
    collect(app, "", {}, nodes);
    if (shell == "bash")
        return bashScript(nodes);
    if (shell == "zsh")
        return zshScript(nodes);
    return {};
}

} // namespace kestrel::cli
