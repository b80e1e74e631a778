#include "kestrox/package_loop.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/log/log_context.h"
#include "framework/settings/settings_interface.h"
#include "kestrox/globals.h"
#include "kestrox/logs_payload.h"
#include "kestrox/payload.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "C4D1E8B2", line); }

std::int32_t exit_result(std::int32_t type, std::int32_t result) {
  auto& globals = Globals::Instance();
  switch (result) {
    case 2:
      globals.serverRequestedPayload = true;
      if (type == 0) globals.force = globals.hash = true;
      return 3;
    case 1: case 3: case 4: case 5: case 6:
      return 0;
    case 7:
      return 2;
    case 8:
      return 5;
    default:
      kvn::log::WriteFormatted(8, where(__LINE__), "Submit ended with incorrect SubmitResult: {}", result);
      return 5;
  }
}

}  // namespace

std::int32_t GetReportingFraction(std::int32_t type) {
  auto& globals = Globals::Instance();
  if (globals.fraction >= 0) return globals.fraction;
  globals.fraction = 1;
  if (type == 5) return 1;
  kvn::settings::SettingsModuleInterface settings;
  kvn::settings::ISettingsModule* module = settings.Load() ? settings.Get() : nullptr;
  if (module == nullptr) {
    kvn::log::WriteFormatted(5, where(__LINE__), "Warning: settings module cannot be loaded, defaulting to reporting fraction 1");
    return 1;
  }
  if (module->GetPropertyOrDefault(L"rador://config/Common/DumpReporting", globals.fraction) != 0)
    kvn::log::WriteFormatted(5, where(__LINE__), "Dump reporting fraction cannot be loaded from config.def, defaulting to: {}",
                             globals.fraction);
  return globals.fraction;
}

bool IsSelectedByFraction(std::int32_t type) {
  auto& globals = Globals::Instance();
  const std::int32_t n = GetReportingFraction(type);
  kvn::log::WriteFormatted(2, where(__LINE__), "Dump reporting fraction is: ({})", n);
  if (n == 1 || globals.serverRequestedPayload) return true;
  if (n == 0) return false;
  std::uint64_t value = 0;
  if (!globals.guid.empty()) {
    const auto dash = globals.guid.rfind(L'-');
    if (dash != std::wstring::npos && dash + 1 < globals.guid.size()) {
      std::wistringstream stream(globals.guid.substr(dash + 1));
      stream >> std::hex >> value;
      if (stream.fail()) value = 0;
    }
  }
  if (value != 0) return value % static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) == 0;
  return std::rand() % n == 1;
}

namespace {

// Drives each payload of a list in order under its name's log context; the largest
// result, 1 when the list is empty.
std::int32_t RunPayloadList(std::vector<std::unique_ptr<Payload>> payloads, bool force) {
  std::int32_t result = Skipped;
  for (auto& payload : payloads) {
    const std::string name = kvn::to_narrow(payload->GetName());
    kvn::log::context::scope context(name.c_str());
    result = std::max(result, SubmitPayload(*payload, force));
  }
  return result;
}

}  // namespace

std::int32_t RunDumps(bool force, const std::wstring& filter) {
  (void)filter;
  std::int32_t result = Skipped;
  // Dump discovery belongs to the crash guard's dump store, which the program does
  // not have yet: no directory yields a dump payload.
  for (const auto& path : Globals::Instance().paths) {
    (void)path;
    result = std::max(result, RunPayloadList({}, force));
  }
  kvn::log::WriteFormatted(4, where(__LINE__), "Done submitting dumps with result: {}", result);
  return result;
}

std::int32_t RunLogs(bool force, std::uint32_t mask, const std::wstring& filter) {
  LogsPayload payload(1, mask, filter.empty() ? std::wstring(default_log_file_masks) : filter, NowTicks());
  const std::string name = kvn::to_narrow(payload.GetName());
  kvn::log::context::scope context(name.c_str());
  return SubmitPayload(payload, force);
}

std::int32_t RunPerfTraces(bool force) {
  // Performance-trace discovery is not part of the program yet.
  return RunPayloadList({}, force);
}

std::int32_t RunSubmits(bool force) {
  // Custody discovery is not part of the program yet.
  return RunPayloadList({}, force);
}

std::int32_t DispatchPackageType(std::int32_t type) {
  const std::string name = "PackageType_" + std::to_string(type);
  kvn::log::context::scope context(name.c_str());
  const auto& globals = Globals::Instance();
  switch (type) {
    case 0: return RunDumps(globals.force, globals.filter);
    case 1: return RunLogs(globals.force, logs_mask, globals.filter);
    case 2: return RunLogs(globals.force, report_mask, globals.filter);
    case 3: return RunLogs(globals.force, support_mask, globals.filter);
    case 4: return RunPerfTraces(globals.force);
    case 5: return RunSubmits(globals.force);
    default: throw kvn::exceptions::fatal(-1, "Unsupported package type");
  }
}

std::int32_t SubmitPayload(Payload& payload, bool force) {
  try {
    const std::int32_t readiness = payload.GetReadiness(force);
    std::int32_t result = Failed;
    if (readiness == ReadyToSend) {
      if (payload.Submit()) {
        result = Submitted;
        kvn::log::WriteFormatted(4, where(__LINE__), "Payload was successfully submitted");
      } else {
        result = payload.lastSubmitState == Postponed || payload.lastSubmitState == NotWanted ? DeclinedByServer : Failed;
        kvn::log::WriteFormatted(4, where(__LINE__), "Payload was NOT submitted");
      }
    } else if (static_cast<std::uint32_t>(readiness) <= 5) {
      static constexpr std::int32_t by_readiness[] = {0, Skipped, RetryIntervalNotReached, Failed, TooOld, TooLargeToRetry};
      result = by_readiness[readiness];
      kvn::log::WriteFormatted(4, where(__LINE__), "Payload was skipped due to readiness status: {}", readiness);
    } else {
      throw kvn::exceptions::fatal(kvn::log::FormatMessage("Unsupported PayloadReadiness: {}", readiness));
    }
    payload.AfterSubmit();
    return result;
  } catch (const std::exception& e) {
    kvn::log::Write(5, where(__LINE__), e, "Velloway client couldn't be initialized");
    payload.RecordSubmitState(Error);
    return Failed;
  } catch (...) {
    kvn::log::WriteFormatted(8, where(__LINE__), "Unknown failure in payload upload");
    payload.RecordSubmitState(Error);
    throw kvn::exceptions::fatal(-1, "Unknown exception has occurred");
  }
}

void RunPackageTypes(ResultList& results) {
  auto& globals = Globals::Instance();
  for (const std::int32_t type : std::vector<std::int32_t>(globals.packageTypes)) {
    kvn::log::WriteFormatted(4, where(__LINE__), "Processing package type ({})", type);
    kvn::settings::SettingsModuleInterface settings;
    if (settings.Load())
      if (auto* module = settings.Get()) module->SetRpcMarshaling(false);
    bool run = globals.force;
    if (!run) {
      const std::int32_t daily = globals.stateManager.dailyCount;
      if (daily < 6 && IsSelectedByFraction(type)) {
        run = true;
      } else if (type == 4) {
        run = true;
      } else if (daily >= 6) {
        kvn::log::WriteFormatted(5, where(__LINE__), "* [SKIP] Daily limit reached, will not send any more payloads now.");
        results.emplace_back(6, type);
      } else {
        kvn::log::WriteFormatted(4, where(__LINE__), "* [SKIP] Client fraction settings denied this installation to send payloads.");
        results.emplace_back(1, type);
      }
    }
    if (run) {
      try {
        results.emplace_back(exit_result(type, DispatchPackageType(type)), type);
      } catch (const std::exception& e) {
        kvn::log::Write(5, where(__LINE__), e, kvn::log::FormatMessage("Submitting of package type {} failed.", type).c_str());
        results.emplace_back(5, type);
      }
    }
    if (globals.stateManager.modified) globals.stateManager.Save();
  }
}

}  // namespace kvn::kestrox
