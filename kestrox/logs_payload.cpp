#include "kestrox/logs_payload.h"

#include <algorithm>
#include <cwctype>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/instkit/product_paths.h"
#include "framework/log/log.h"
#include "framework/system/directory_listing.h"
#include "kestrox/file_search.h"
#include "kestrox/globals.h"
#include "kestrox/payload_contents.h"
#include "kestrox/registry_export.h"
#include "kestrox/report_collectors.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "9D27F4C6", line); }

// 7 days and 2 hours in 100-ns ticks.
constexpr std::int64_t send_interval_ticks = 6048000000000;
constexpr std::int64_t retry_ticks = 72000000000;

std::wstring join(const std::wstring& folder, const wchar_t* name) {
  if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/') return folder + name;
  return folder + L'\\' + name;
}

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

// A performance trace found among the log files, deleted once the payload is done.
bool is_trace_to_delete(const std::wstring& path) {
  return path.ends_with(L".taskperflog.gz") || (path.ends_with(L".etl") && path.find(L"wpr_record_") != std::wstring::npos);
}

}  // namespace

LogsPayload::LogsPayload(std::int32_t client_id, std::uint32_t mask_, std::wstring file_masks, std::int64_t timestamp_)
    : Payload(client_id), mask(mask_), timestamp(timestamp_), fileMasks(std::move(file_masks)) {}

std::int32_t LogsPayload::GetSubType() const {
  switch (mask) {
    case logs_mask: return 100;
    case report_mask: return 102;
    case support_mask: return 103;
    default:
      kvn::log::WriteFormatted(7, where(__LINE__), "Unsupported logs payload type: {}", mask);
      return 100;
  }
}

std::wstring LogsPayload::GetName() const {
  const wchar_t* prefix = mask == logs_mask      ? L"LogFiles"
                          : mask == report_mask  ? L"LogFilesWithReport"
                          : mask == support_mask ? L"SupportPackage"
                                                 : L"Unknown";
  const auto& globals = Globals::Instance();
  return std::wstring(prefix) + L"-" + std::to_wstring(globals.product) + L"-" + kvn::to_wide(globals.version);
}

std::int32_t LogsPayload::GetReadiness(bool force) {
  if (force) return ReadyToSend;
  auto history = Globals::Instance().stateManager.GetHistory(GetType(), GetName());
  const std::int64_t now = NowTicks();
  std::erase_if(history, [now](const SubmitHistoryEntry& entry) { return now - entry.time > send_interval_ticks; });
  switch (EvaluateHistory(&history)) {
    case 0:
      break;
    case 1:
      kvn::log::WriteFormatted(4, where(__LINE__), "Regular log send interval not reached yet, skipping...");
      return ReadinessRetryIntervalNotReached;
    case 2:
      kvn::log::WriteFormatted(4, where(__LINE__), "Too many failures sending logs in this interval, skipping...");
      return TooManyFailures;
    default:
      throw kvn::exceptions::fatal(-1, "Unsupported logs payload history state");
  }
  if (!history.empty() && NowTicks() - history.back().time <= retry_ticks) {
    kvn::log::WriteFormatted(4, where(__LINE__), "Retry interval not reached yet, skipping...");
    return ReadinessRetryIntervalNotReached;
  }
  return ReadyToSend;
}

void LogsPayload::AttachContents() {
  const auto& globals = Globals::Instance();
  const auto group = [this](std::uint32_t bit, auto&& add) {
    if ((mask & bit) == 0) return;
    try {
      add();
    } catch (const kvn::exceptions::error& e) {
      kvn::log::Write(7, where(__LINE__), e, kvn::log::FormatMessage("Error while attaching content {}", bit).c_str());
    }
  };
  // Links found inside the collected folders are left out (list_files_without_links).
  group(0x2, [&] { AddFiles(list_files_without_links(globals.persistentLogPath, L"*", true), L""); });
  group(0x4, [&] {
    const std::wstring folder = join(kvn::product_info::get_company_common_data_dir(), L"Subscriptions");
    AddFiles(list_files_without_links(folder, L"*", true), L"");
  });
  group(0x1, [&] {
    for (const auto& path : globals.paths)
      for (const auto& record : collect_files_info_without_redirection({path}, L"*", !globals.noRecurse))
        AddFile(2, record.path, is_trace_to_delete(record.path), L"");
  });
  group(0x8, [&] {
    for (const wchar_t* name : {L"setup.ini", L"stats.ini", L"servers.def"})
      AddFile(2, join(globals.configPath, name), false, L"");
  });
  group(0x10, [&] {
    for (const wchar_t* name : {L"config.def", L"opm.def"}) AddFile(2, join(globals.configPath, name), false, L"");
  });
  group(0x20, [&] { ExportRegistrySettings(*this); });

  try {
    const auto masks = ParseMaskList(fileMasks);
    const auto keep = [&](const FileInfo& info) {
      const std::wstring path = lower(info.content->GetPath());
      if (!MatchesMaskList(masks, path)) return false;
      if (globals.contentFilter.empty()) return true;
      try {
        // A generated content (a settings export) is no file and can't be searched;
        // its bare name would otherwise open a same-named file of the current folder.
        if (!info.content->IsFile()) throw kvn::exceptions::error("Not a file");
        return FileContainsText(globals.contentFilter, path);
      } catch (const std::exception&) {
        kvn::log::WriteFormatted(7, where(__LINE__), "Failed to search file '{}' for match.", kvn::to_narrow(path));
        return false;
      }
    };
    const auto kept_end = std::partition(contents.begin(), contents.end(), keep);
    contents.erase(kept_end, contents.end());
  } catch (const std::exception& e) {
    kvn::log::Write(7, where(__LINE__), e, "Failed to generate log file list");
  }
}

bool LogsPayload::Submit() {
  AttachContents();
  MetadataBuilder builder;
  if (settingsModule.Load()) builder.settings = settingsModule.Get();
  FillCommonMetadata(builder, GetSubType(), GetTimestamp(), contents);
  return SubmitLoggedMetadata(builder);
}

void LogsPayload::CollectContents() {
  CollectReports(mask, contents);
  contentsCollected = true;
}

}  // namespace kvn::kestrox
