#include "kestrox/dump_payload.h"

#include <algorithm>
#include <limits>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/system/directory_listing.h"
#include "framework/system/files.h"
#include "kestrox/file_search.h"
#include "kestrox/globals.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "A61F03D5", line); }

constexpr std::int64_t unix_epoch_filetime = 116444736000000000;
constexpr std::int64_t ticks_per_second = 10000000;
constexpr std::int64_t too_old_ticks = 12096000000000;  // 14 days
constexpr std::int64_t retry_ticks = 72000000000;       // 2 hours
constexpr std::int64_t mebibyte = 1048576;

std::int64_t file_size_of(const std::wstring& path) {
  return static_cast<std::int64_t>(kvn::files::get_file_size(path));
}

std::wstring folder_of(const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring file_name_of(const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// Whether this account can open the dump for reading (0), else the error. Root's dumps
// on another account's machine are root's alone (0600) and root reaches the drives with
// the owner's rights: neither can read them, and they stay on the machine unsent.
DWORD open_error_of(const std::wstring& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_ACCESS_DENIED;
  }
  CloseHandle(file);
  return 0;
}

}  // namespace

std::wstring OwnExecutablePath() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0) throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Unable to get the program's path");
  buffer.resize(length);
  return buffer;
}

bool ReportsKernelDumps(std::int32_t product) {
  static constexpr std::pair<std::int32_t, std::int32_t> ranges[] = {
      {0, 10}, {12, 14}, {16, 23}, {26, 26}, {70, 71}, {85, 87}, {193, 196}, {207, 207}};
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [product](const auto& range) { return product >= range.first && product <= range.second; });
}

std::int32_t GetMaxDumpSizeToRetry() try {
  kvn::settings::SettingsModuleInterface settings;
  if (settings.Load())
    if (auto* module = settings.Get()) {
      std::int32_t mib = 0;
      if (module->GetPropertyOrDefault(L"rador://config/Common/MaxDumpSizeToRetry", mib) == 0) {
        // 2048 MiB or more does not fit the 32-bit byte count: the largest count stands in.
        const std::int64_t bytes = static_cast<std::int64_t>(mib) * mebibyte;
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(bytes, 0, std::numeric_limits<std::int32_t>::max()));
      }
    }
  return 1073741824;
} catch (const std::exception&) {
  // A settings module that can't be had reads as an unset setting.
  return 1073741824;
}

std::vector<kvn::crashguard::DumpStoreEntry> FindDumps(const kvn::crashguard::DumpDirectory& directory,
                                                        const std::wstring& mask) {
  const auto& globals = Globals::Instance();
  auto entries = kvn::crashguard::EnumerateCrashGuardDumps(directory.directory, mask, !globals.noRecurse);
  std::vector<std::wstring> executables;
  for (const auto& path : kvn::files::enum_directory(folder_of(OwnExecutablePath()), L"*", true, true))
    if (path.ends_with(L".exe")) executables.push_back(file_name_of(path));
  const auto wer = kvn::crashguard::EnumerateWerDumps(executables);
  entries.insert(entries.end(), wer.begin(), wer.end());
  if (ReportsKernelDumps(globals.product)) {
    const auto kernel = kvn::crashguard::EnumerateKernelDumps(mask);
    entries.insert(entries.end(), kernel.begin(), kernel.end());
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.time > b.time; });
  return entries;
}

std::vector<std::unique_ptr<DumpPayload>> CreateDumpPayloads(const kvn::crashguard::DumpDirectory& directory,
                                                             const std::wstring& mask) {
  std::vector<std::unique_ptr<DumpPayload>> payloads;
  for (const auto& entry : FindDumps(directory, mask)) {
    // A dump this account can't open is not ready, as one still being written: no
    // payload, no history, nothing deleted, and the run's result as without it.
    if (const DWORD error = open_error_of(entry.path); error != 0) {
      kvn::log::WriteFormatted(5, where(__LINE__), "Dump '{}' can't be opened by this account (error {}), not sent",
                               kvn::to_narrow(entry.path), error);
      continue;
    }
    kvn::log::WriteFormatted(2, where(__LINE__), "* Created payload from '{}'", kvn::to_narrow(entry.path));
    auto payload = std::make_unique<DumpPayload>(entry);
    const bool delete_now = payload->ShouldDeleteImmediately();
    payload->AddFile(1, entry.path, delete_now, L"");
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

// The entry's time stands as the crash time: it is the best time of the crash the
// machine keeps, and the metadata would otherwise carry no time at all.
DumpPayload::DumpPayload(const kvn::crashguard::DumpStoreEntry& entry)
    : Payload(1), path(entry.path), kind(entry.kind), time(entry.time), dumpInfo{entry.kind, entry.time} {}

std::int32_t DumpPayload::GetSubType() const {
  switch (kind) {
    case 1: return 1;
    case 2: return 5;
    case 3: return 2;
    case 4: return 3;
    case 5: return 4;
    default: return 0;
  }
}

bool DumpPayload::ShouldDeleteImmediately() {
  std::int64_t limit = 5242880;
  try {
    if (settingsModule.Load())
      if (auto* module = settingsModule.Get()) {
        std::int64_t mib = 0;
        if (module->GetPropertyOrDefault(L"rador://config/Common/DumpSizeToDeleteImmediately", mib) == 0)
          limit = mib * mebibyte;
      }
  } catch (const std::exception&) {
    // A settings module that can't be had reads as an unset setting.
  }
  const bool result = Globals::Instance().stateManager.statusFileDamaged || file_size_of(path) >= limit;
  if (result) kvn::log::WriteFormatted(0, where(__LINE__), "Dump '{}' marked for deletion", kvn::to_narrow(path));
  return result;
}

bool DumpPayload::IsTooOld() {
  if (NowTicks() - time > too_old_ticks) return true;
  try {
    const auto write_time = static_cast<std::int64_t>(kvn::files::get_file_write_time(OwnExecutablePath()));
    const std::int64_t installed = (write_time - unix_epoch_filetime) / ticks_per_second * ticks_per_second;
    return time < installed;
  } catch (const std::exception& e) {
    kvn::log::Write(7, where(__LINE__), e, "Failed to check against install time");
    return false;
  }
}

std::int32_t DumpPayload::GetReadiness(bool force) {
  if (force) return ReadyToSend;
  if (IsTooOld()) {
    kvn::log::WriteFormatted(4, where(__LINE__), "Dump is too old, skipping...");
    return ReadinessTooOld;
  }
  const auto history = Globals::Instance().stateManager.GetHistory(Dump, path);
  const std::int32_t limit = GetMaxDumpSizeToRetry();
  if (!history.empty() && history.back().state != Postponed && file_size_of(path) > static_cast<std::int64_t>(limit)) {
    kvn::log::WriteFormatted(4, where(__LINE__), "Not retrying dump larger than ({}) bytes", limit);
    return ReadinessTooLargeToRetry;
  }
  switch (EvaluateHistory(&history)) {
    case 0:
      break;
    case 1:
      kvn::log::WriteFormatted(4, where(__LINE__), "Dump already reported, skipping...");
      return AlreadyReported;
    case 2:
      kvn::log::WriteFormatted(5, where(__LINE__), "Too many failures reporting this dump, forgetting it");
      return TooManyFailures;
    default:
      throw kvn::exceptions::fatal(-1, "Unsupported dump payload history state");
  }
  if (!history.empty() && NowTicks() - history.back().time <= retry_ticks) {
    kvn::log::WriteFormatted(4, where(__LINE__), "Retry interval not reached yet, skipping...");
    return ReadinessRetryIntervalNotReached;
  }
  return ReadyToSend;
}

bool DumpPayload::Submit() {
  MetadataBuilder builder;
  if (settingsModule.Load()) builder.settings = settingsModule.Get();
  FillCommonMetadata(builder, GetSubType(), dumpInfo.crashTime, contents);
  const auto& m = builder.metadata;
  kvn::log::WriteFormatted(2, where(__LINE__), "* Following dump metadata will be sent:");
  kvn::log::WriteFormatted(2, where(__LINE__), "  - Product: {}", m.product());
  kvn::log::WriteFormatted(2, where(__LINE__), "  - Guid: {}", m.guid());
  kvn::log::WriteFormatted(2, where(__LINE__), "  - Dump type: {}", static_cast<int>(m.type()));
  kvn::log::WriteFormatted(2, where(__LINE__), "  - Version: {}", m.version());
  kvn::log::WriteFormatted(2, where(__LINE__), "  - OS Version: {}", m.os_version());
  kvn::log::WriteFormatted(2, where(__LINE__), "  - Timestamp: {}", m.timestamp());
  const std::string bytes = m.SerializeAsString();
  return SubmitWithMetadata(m.guid(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())).has_value();
}

void DumpPayload::AfterSubmit() {
  const auto history = Globals::Instance().stateManager.GetHistory(GetType(), path);
  const bool too_large = !history.empty() && history.back().state != Postponed &&
                         file_size_of(path) > static_cast<std::int64_t>(GetMaxDumpSizeToRetry());
  if (too_large || IsTooOld()) {
    DeleteContent({});
    return;
  }
  const std::int32_t evaluated = EvaluateHistory(&history);
  if (evaluated != 1 && evaluated != 2) return;
  std::wstring setting;
  try {
    setting = GetDeleteMasksSetting();
  } catch (const std::exception&) {
    // A settings module that can't be had reads as the empty default.
  }
  const auto masks = ParseMaskList(setting);
  for (const auto& info : contents)
    if (info.content && info.content->IsFile() &&
        (info.deleteAfterSubmit || MatchesMaskList(masks, info.content->GetPath())))
      DeleteContent(info);
}

void DumpPayload::DeleteContent(const FileInfo&) {
  if (Globals::Instance().keep) {
    kvn::log::WriteFormatted(2, where(__LINE__), "Delete disabled by commandline argument");
    return;
  }
  if (kind != kvn::crashguard::CrashGuardDump) return;
  if (kvn::crashguard::DeleteDump({path, kind, time}))
    kvn::log::WriteFormatted(2, where(__LINE__), "Dump has been deleted");
  else
    kvn::log::WriteFormatted(2, where(__LINE__), "Couldn't delete the dump, will try again next time");
}

void DumpPayload::CollectContents() {
  const auto& filter = Globals::Instance().contentFilter;
  if (!filter.empty())
    std::erase_if(contents, [&filter](const FileInfo& info) { return !FileContainsText(filter, info.content->GetPath()); });
  contentsCollected = true;
}

}  // namespace kvn::kestrox
