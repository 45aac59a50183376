// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/job_target.h"

#include "jobs/path_names.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace kestrel {

namespace {

bool hasControl(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) < 0xA0)
            return true;
    }
    return false;
}

bool endsWithMpg(std::string_view name)
{
    if (name.size() < 5)
        return false; // ".mpg" alone is a hidden file without a stem
    const std::string_view tail = name.substr(name.size() - 4);
    static constexpr char kLower[] = ".mpg";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kLower[i])
            return false;
    }
    return true;
}

const char* kindOf(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string realFolder(const std::string& folder)
{
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved))
        return {};
    return resolved;
}

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    out.append(text).append("\"");
    return out;
}

bool sameInode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The list's own files: the list, and everything named "<list>.<more>"
// beside it (lock, claims and logs folders, temporary lists), and anything
// inside its claims and logs folders.
std::string listFileProblem(const std::string& target, const std::string& targetFolder,
                            const std::string& name, const std::string& listPath)
{
    const std::string list = resolvedListPath(listPath);
    const std::string listFolder = realFolder(FolderPart(list).empty() ? "." : FolderPart(list));
    const std::string listName = FileNamePart(list);
    const std::string problem = "The job's targetPath " + quoted(target) +
                                " is one of the job list's own files (" + list + "); ";
    if (!listFolder.empty() && targetFolder == listFolder &&
        (name == listName || name.starts_with(listName + ".")))
        return problem + "a run would replace it.";
    for (const char* folder : {".claims", ".logs"}) {
        const std::string inside = realFolder(list + folder);
        if (!inside.empty() && targetFolder == inside)
            return problem + "a run would write into " + list + folder + ".";
    }
    struct stat targetStat {};
    struct stat listStat {};
    if (::stat(target.c_str(), &targetStat) == 0 && ::stat(list.c_str(), &listStat) == 0 &&
        sameInode(targetStat, listStat))
        return problem + "a run would replace it.";
    return {};
}

} // namespace

std::string targetPathProblem(std::string_view targetView, std::string_view sourcePath,
                              const std::string& listPath)
{
    const std::string target(targetView);
    if (target.empty())
        return "The job's targetPath is empty.";
    if (hasControl(target))
        return "The job's targetPath " + quoted(target) +
               " holds control characters; such a name is not written.";
    if (target.front() != '/')
        return "The job's targetPath " + quoted(target) + " is not an absolute path.";
    const std::string name = FileNamePart(target);
    if (!endsWithMpg(name))
        return "The job's targetPath " + quoted(target) + " does not name a .mpg file.";
    const std::string folder = FolderPart(target);
    struct stat folderStat {};
    if (::stat(folder.c_str(), &folderStat) != 0)
        return "The job's targetPath " + quoted(target) + " is not in an existing folder (" +
               folder + ": " + std::strerror(errno) + ").";
    if (!S_ISDIR(folderStat.st_mode))
        return "The job's targetPath " + quoted(target) + " is not in an existing folder (" +
               folder + " is not a folder).";
    struct stat targetStat {};
    if (::lstat(target.c_str(), &targetStat) == 0 && !S_ISREG(targetStat.st_mode))
        return "The job's targetPath " + quoted(target) + " is " + kindOf(targetStat.st_mode) +
               ", not a regular file; it is never replaced.";
    if (!sourcePath.empty() && sameFile(std::string(sourcePath), target))
        return "The job's targetPath " + quoted(target) + " is the source file itself.";
    if (!listPath.empty()) {
        const std::string targetFolder = realFolder(folder);
        if (std::string problem = listFileProblem(target, targetFolder, name, listPath);
            !problem.empty())
            return problem;
    }
    return {};
}

std::string targetProblem(const ConversionJob& job, const std::string& listPath)
{
    if (job.outputPath.view() != job.targetPath.view())
        return "The job's outputPath " + quoted(job.outputPath.view()) + " is not its targetPath " +
               quoted(job.targetPath.view()) +
               " (the target the list shows); a run writes only the target shown.";
    return targetPathProblem(job.targetPath.view(), job.sourcePath.view(), listPath);
}

std::string jobProblem(const ConversionJob& job, const std::string& listPath)
{
    if (std::string problem = settingsProblem(job.settings); !problem.empty())
        return problem;
    return targetProblem(job, listPath);
}

std::vector<JobSettingsProblem> jobProblems(const JobList& list, const std::string& listPath)
{
    std::vector<JobSettingsProblem> problems;
    for (std::size_t row = 0; row < list.size(); ++row) {
        std::string problem = jobProblem(list.at(row), listPath);
        if (!problem.empty())
            problems.push_back({row, std::move(problem)});
    }
    return problems;
}

std::string escapedControls(std::string_view text, bool keepLayout)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char escaped[8];
        if (keepLayout && (c == '\n' || c == '\t')) {
            out += char(c);
        } else if (keepLayout && c == '\r') {
            continue;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(c));
            out += escaped;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            std::snprintf(escaped, sizeof escaped, "\\u%04X",
                          unsigned(static_cast<unsigned char>(text[i + 1])));
            out += escaped;
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

} // namespace kestrel
