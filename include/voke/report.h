// The statistics report printed at the end of a completed run.
#pragma once

#include <string>

#include "voke/sink.h"
#include "voke/types.h"

namespace voke {

/// Writes the statistics report to `console`, line breaks as CR LF.
void print_statistics(ByteSink& console, const RunCounters& counters, const RunSettings& settings);

/// Formats a finite, non-negative value in fixed notation with `decimals`
/// (0 or 1) digits after the point: first rounded half up to 16 significant
/// digits, then cut to `decimals` and rounded half up again.
std::string format_fixed(double value, int decimals);

}  // namespace voke
