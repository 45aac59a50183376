// SPDX-License-Identifier: GPL-2.0-or-later
// The one table of hints: after a message whose text alone does not tell a
// user of the command line what to do, one line "kestrel: hint: ..." with the
// value, the limit or the command that helps.
#pragma once

#include "pipeline/message_id.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::cli {

// Values a hint may quote, by name ("videoKbps", "audioKbps", "videoLeft",
// "cropWidth", "cropWidthLimit", "cropHeight", "cropHeightLimit", "source"). A hint whose values
// are not all known is given in its general form.
using HintValues = std::map<std::string, std::string, std::less<>>;

// The hint for a message (a box or a log line) by its id, or nothing when
// the message speaks for itself.
std::optional<std::string> hintFor(MessageId id, const HintValues& values = {});

} // namespace kestrel::cli
