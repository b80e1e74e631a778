// The package-type loop: the daily limit, the client-side reporting fraction and the
// dispatch of each requested type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvn::kestrox {

class Payload;

// {exit result, package type}, one pair per processed type.
using ResultList = std::vector<std::pair<std::int32_t, std::int32_t>>;

void RunPackageTypes(ResultList& results);
bool IsSelectedByFraction(std::int32_t type);
std::int32_t GetReportingFraction(std::int32_t type);
// Runs one type with the globals' force flag and filter; returns its submit result.
std::int32_t DispatchPackageType(std::int32_t type);
// The run functions of the types. Dumps, performance traces and custody submissions
// have no discovery yet and find nothing to report (1).
std::int32_t RunDumps(bool force, const std::wstring& filter);
std::int32_t RunLogs(bool force, std::uint32_t mask, const std::wstring& filter);
std::int32_t RunPerfTraces(bool force);
std::int32_t RunSubmits(bool force);
// Drives one payload through readiness, submission and clean-up; its SubmitResult.
std::int32_t SubmitPayload(Payload& payload, bool force);

}  // namespace kvn::kestrox
