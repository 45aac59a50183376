// SPDX-License-Identifier: GPL-2.0-or-later
// The manual page the program writes against its shell completion: both
// come from the option table, so every command and option the completion
// offers must be documented in the page.
#include <array>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string output(const std::string& arguments)
{
    const std::string command = std::string(KESTREL_CLI) + " " + arguments + " </dev/null";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    EXPECT_EQ(pclose(pipe), 0) << arguments;
    return out;
}

// The part of the page from the section heading to the next one.
std::string section(const std::string& page, const std::string& name)
{
    const std::size_t start = page.find("\n.SH " + name + "\n");
    if (start == std::string::npos)
        return {};
    const std::size_t end = page.find("\n.SH ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string roffName(const std::string& word)
{
    std::string out;
    for (char c : word)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

TEST(ManPage, DocumentsEveryCommandAndOptionTheCompletionOffers)
{
    const std::string page = output("completion man");
    const std::string bash = output("completion bash");
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(bash.empty());

    // Every word the completion offers for some command: options and
    // command names, from its `words="..."` lines.
    std::set<std::string> options;
    std::set<std::string> paths;
    const std::regex wordsLine(R"re(\s+"([a-z ]*)"\) words="([^"]*)")re");
    std::istringstream lines(bash);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, wordsLine))
            continue;
        if (!match[1].str().empty())
            paths.insert(match[1]);
        std::istringstream words(match[2].str());
        for (std::string word; words >> word;)
            if (word.front() == '-')
                options.insert(word);
    }
    ASSERT_GE(paths.size(), 10u);
    ASSERT_GE(options.size(), 20u);

    const std::string optionSection = section(page, "OPTIONS");
    for (const std::string& option : options)
        EXPECT_NE(optionSection.find("\\fB" + roffName(option) + "\\fR"), std::string::npos)
            << option << " is not in OPTIONS";
    const std::string commandSection = section(page, "COMMANDS");
    const std::string synopsis = section(page, "SYNOPSIS");
    for (const std::string& path : paths) {
        EXPECT_NE(commandSection.find(".TP\n\\fBkestrel " + path + "\\fR"), std::string::npos)
            << path << " is not in COMMANDS";
        EXPECT_NE(synopsis.find("\\fBkestrel " + path), std::string::npos)
            << path << " is not in SYNOPSIS";
    }
}

TEST(ManPage, HasTheSectionsAndADatedTitle)
{
    const std::string page = output("completion man");
    EXPECT_TRUE(std::regex_search(page, std::regex(R"(\n\.TH KESTREL 1 \d{4}-\d\d-\d\d ")")))
        << page.substr(0, 200);
    for (const char* name : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                             "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "SEE ALSO"})
        EXPECT_FALSE(section(page, name).empty()) << name;
    // Every variable the program reads.
    const std::string environment = section(page, "ENVIRONMENT");
    for (const char* variable :
         {"KESTREL_JOB_LIST", "XDG_CONFIG_HOME", "KESTREL_THREADS", "KESTREL_CLAIM_STALE_SECONDS"})
        EXPECT_NE(environment.find(std::string(".B ") + variable + "\n"), std::string::npos)
            << variable;
    // Text lines folded to 80 bytes, as manual page sources are kept.
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.size() > 80 && line.front() != '.') << line;
}

} // namespace
