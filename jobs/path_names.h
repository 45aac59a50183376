// SPDX-License-Identifier: GPL-2.0-or-later
// The four path routines of the driver and the job record. "/" is this
// platform's only directory separator.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

// The text after the last "/"; the whole text when there is none.
std::string FileNamePart(std::string_view path);
// The text without its last "." and what follows, provided that "." lies
// after the last "/" and is not the text's first character.
std::string StripExtension(std::string_view path);
// The text from the last "." (included) to the end; empty when there is no
// "." in the file name part.
std::string ExtensionPart(std::string_view path);
// The text before the last "/" (excluded); empty when there is none. A
// target in the root folder ("/film.mpg") gives "/".
std::string FolderPart(std::string_view path);

} // namespace kestrel
