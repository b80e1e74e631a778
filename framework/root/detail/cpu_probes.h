// The known-answer probes of the instruction-set extensions: each runs a short fixed
// sequence of its extension's instructions over two fixed operands and returns the
// outcome, which the caller compares with probe_expected().
#pragma once

#include <cstdint>

#include "framework/root/cpu_features.h"

namespace kvn::root::detail {

// Executes the probe's instructions; only valid where the extension exists.
std::uint64_t probe_outcome_value(cpu_probe probe);
std::uint64_t probe_expected(cpu_probe probe);

std::uint32_t popcount64(std::uint64_t value);

}  // namespace kvn::root::detail
