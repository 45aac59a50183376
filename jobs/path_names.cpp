// SPDX-License-Identifier: GPL-2.0-or-later
#include "jobs/path_names.h"

namespace kestrel {

std::string FileNamePart(std::string_view path)
{
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string StripExtension(std::string_view path)
{
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    if (dot == std::string_view::npos || dot == 0)
        return std::string(path);
    // A "." in a folder name is no extension: "a.b/film" stays whole.
    if (slash != std::string_view::npos && dot < slash)
        return std::string(path);
    return std::string(path.substr(0, dot));
}

std::string ExtensionPart(std::string_view path)
{
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // Unlike StripExtension(), a leading "." counts here: ".profile" gives ".profile", so the two
    // results need not add up to the path.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return std::string(path.substr(dot));
}

std::string FolderPart(std::string_view path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

} // namespace kestrel
