#pragma once
// The sample controller's debug drawing (the replay's side channel, see
// debug_channel.h): what the driver thought at one decision.

#include <cstdint>

#include "debug_channel.h"
#include "driver.h"

namespace bot {

// The driver's latest decision as a record of run `run` at `timeMs`: the
// path it planned along the heading chosen (magenta, every 2 units), the
// craters (orange) and boulders (cyan) it remembers, and describe()'s line.
// Reads the driver only.
DebugRecord debugRecordOf(const Driver& driver, std::int64_t timeMs, int run);

}  // namespace bot
