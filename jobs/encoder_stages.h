// SPDX-License-Identifier: GPL-2.0-or-later
// The real stages of a conversion: one video encoder, one audio encoder and
// one multiplexer, reused for every job of a front end.
#pragma once

#include "jobs/conversion_driver.h"

#include <memory>

namespace kestrel {

std::unique_ptr<ConversionStages> makeEncoderStages();

} // namespace kestrel
