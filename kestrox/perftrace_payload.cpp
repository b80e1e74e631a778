#include "kestrox/perftrace_payload.h"

#include <cwctype>

#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "kestrox/globals.h"
#include "kestrox/kestrox_main.h"
#include "kestrox/status_file.h"
#include "platform/files/paths.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "E0B8C912", line); }

std::wstring upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}

bool ends_with_no_case(const std::wstring& text, const std::wstring& ending) {
  return text.size() >= ending.size() && upper(text.substr(text.size() - ending.size())) == upper(ending);
}

std::wstring full_path(const std::wstring& path) {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
  if (length == 0 || length >= buffer.size()) return path;
  buffer.resize(length);
  return buffer;
}

std::wstring folder_of(const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

}  // namespace

bool SamePath(const std::wstring& a, const std::wstring& b) { return upper(full_path(a)) == upper(full_path(b)); }

bool IsOwnReporterFile(const std::wstring& path) {
  // The folder of the log file; SetUp fills it before any package type runs.
  const std::wstring log = MakeLogFilePath(Globals::Instance().logPath);
  const std::wstring status = PayloadSubmitStateManager::FilePath();
  for (const auto& own : {log, log + L".old", status, status + L".tmp"})
    if (SamePath(path, own)) return true;
  return false;
}

std::wstring GetFileStem(const std::wstring& path, const std::wstring& extension) {
  std::wstring text = path;
  const auto first = text.find_first_not_of(L" \t");
  if (first == std::wstring::npos) return {};
  text = text.substr(first, text.find_last_not_of(L" \t") - first + 1);
  if (text.front() == L'"') {
    const auto close = text.find(L'"', 1);
    if (close == std::wstring::npos) return {};
    text = text.substr(1, close - 1);
  }
  if (text.empty()) return text;
  if (text.back() == L'\\' || text.back() == L'/') text.pop_back();
  // The extension is compared without case: file names on the machine are, so
  // "BOOT.ETL" is the trace "BOOT".
  if (!ends_with_no_case(text, extension)) return {};
  text.resize(text.size() - extension.size());
  const auto cut = text.find_last_of(L"\\/");
  return cut == std::wstring::npos ? text : text.substr(cut + 1);
}

std::vector<std::unique_ptr<PerfTracePayload>> CreatePerfTracePayloads() {
  const auto& globals = Globals::Instance();
  std::vector<std::unique_ptr<PerfTracePayload>> payloads;
  for (const auto& record : collect_files_info_without_redirection(globals.paths, L"*.etl", !globals.noRecurse)) {
    const std::wstring stem = GetFileStem(record.path, L".etl");
    // A trace without a stem has no companions and no history key of its own.
    if (stem.empty()) continue;
    if (IsOwnReporterFile(record.path)) continue;
    payloads.push_back(std::make_unique<PerfTracePayload>(record.path, stem, NowTicks()));
  }
  return payloads;
}

PerfTracePayload::PerfTracePayload(std::wstring trace_path, std::wstring name_, std::int64_t time_)
    : Payload(1), time(time_), name(std::move(name_)), tracePath(std::move(trace_path)) {}

std::int32_t PerfTracePayload::GetReadiness(bool force) {
  return CheckReadiness(force, Globals::Instance().stateManager.GetHistory(PerfTrace, name), 30);
}

bool PerfTracePayload::Submit() {
  MetadataBuilder builder;
  if (settingsModule.Load()) builder.settings = settingsModule.Get();
  FillCommonMetadata(builder, GetSubType(), time, contents);
  return SubmitLoggedMetadata(builder);
}

void PerfTracePayload::CollectContents() {
  // Only the trace's own folder: a file of the same stem elsewhere belongs to
  // something else.
  for (const auto& record : collect_files_info_without_redirection({folder_of(tracePath)}, name + L".*", false)) {
    if (IsOwnReporterFile(record.path)) continue;
    AddFile(ends_with_no_case(record.path, L".etl") ? 5 : 6, record.path, true, L"");
  }
  contentsCollected = true;
}

}  // namespace kvn::kestrox
