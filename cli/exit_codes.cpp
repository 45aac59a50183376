// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/exit_codes.h"

#include "jobs/conversion_driver.h"

namespace kestrel::cli {

int exitForProbe(ProbeResult probeResult)
{
    switch (probeResult) {
    case ProbeResult::Ok:
        return kExitDone;
    case ProbeResult::TooLittleRate:
        return kExitTooLittleRate;
    case ProbeResult::Unusable:
        return kExitSourceUnusable;
    case ProbeResult::NoAudio:
    case ProbeResult::BadAudio:
        return kExitAudioUnusable;
    }
    return kExitSourceUnusable;
}

int exitForDriver(int driverResult, bool stageFailed)
{
    switch (driverResult) {
    case kDriverDone:
        return kExitDone;
    case kDriverSourceUnusable:
        return kExitSourceUnusable;
    case kDriverAudioUnreadable:
    case kDriverAudioUnsupported:
        return kExitAudioUnusable;
    case kDriverStopped:
        return stageFailed ? kExitStageFailed : kExitStopped;
    case kDriverBadFolder:
        return kExitTargetUnusable;
    case kDriverBadSettings:
        return kExitRefused;
    }
    return kExitStageFailed;
}

} // namespace kestrel::cli
