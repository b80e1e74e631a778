#include "kestrox/payload.h"

#include <cwctype>

#include "framework/core/environment.h"
#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/net/request_identity.h"
#include "framework/net/vw_client.h"
#include "framework/root/library_start.h"
#include "framework/settings/settings_interface.h"
#include "framework/system/files.h"
#include "kestrox/globals.h"
#include "kestrox/packer.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "4E8A2C17", line); }

// 100-ns ticks of a minute.
constexpr std::int64_t ticks_per_minute = 600000000;

}  // namespace

std::vector<std::wstring> ParseMaskList(const std::wstring& list) {
  std::vector<std::wstring> masks;
  for (std::size_t start = 0; start <= list.size();) {
    auto end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring mask = list.substr(start, end - start);
    start = end + 1;
    if (mask.empty() || std::find(masks.begin(), masks.end(), mask) != masks.end()) continue;
    const auto star = mask.find(L'*');
    if (star != std::wstring::npos && mask.find(L'*', star + 1) != std::wstring::npos)
      throw kvn::exceptions::error(kvn::to_narrow(L"Invalid wildcard: " + mask + L". '*' can be specified only once."));
    masks.push_back(std::move(mask));
  }
  return masks;
}

bool MatchesMaskList(const std::vector<std::wstring>& masks, const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  const std::wstring name = cut == std::wstring::npos ? path : path.substr(cut + 1);
  for (const auto& mask : masks) {
    const auto star = mask.find(L'*');
    const std::wstring prefix = star == std::wstring::npos ? mask : mask.substr(0, star);
    const std::wstring suffix = star == std::wstring::npos ? std::wstring() : mask.substr(star + 1);
    if (name.starts_with(prefix) && name.ends_with(suffix)) return true;
  }
  return false;
}

void Payload::AddFiles(const std::vector<kvn::files::FileEntry>& records, const std::wstring& folder) {
  for (const auto& record : records) contents.push_back({std::make_shared<PayloadFile>(2, record.path), folder, false});
}

void Payload::FillCommonMetadata(MetadataBuilder& builder, std::int32_t sub_type, std::int64_t timestamp,
                                 std::vector<FileInfo> list) {
  const auto& globals = Globals::Instance();
  auto& m = builder.metadata;
  m.set_guid(kvn::to_narrow(globals.guid));
  m.set_hardware_id(std::string(globals.hardwareId.begin(), globals.hardwareId.end()));
  std::int64_t size = 0;
  for (const auto& info : list) size += info.content->GetSize();
  m.set_payload_size(size);
  for (const auto& info : list) m.add_file_names(kvn::to_narrow(MakeEntryName(info.content->GetPath())));
  m.set_product(globals.product);
  if (builder.settings != nullptr) {
    m.set_build_job_url(kvn::to_narrow(builder.settings->GetPropertyOrDefault(L"rador://config/common/BuildJobUrl", L"")));
    m.set_build_job_name(kvn::to_narrow(builder.settings->GetPropertyOrDefault(L"rador://config/common/BuildJobName", L"")));
  }
  m.set_version(globals.version);
  const auto os = kvn::environment::os_version::instance();
  m.set_os_version(std::to_string(os->major()) + "." + std::to_string(os->minor()) + "." + std::to_string(os->build()) +
                   " " + std::to_string(os->version().wServicePackMajor));
  if (com::korvane::winqual::PayloadSubType_IsValid(sub_type))
    m.set_type(static_cast<com::korvane::winqual::PayloadSubType>(sub_type));
  m.set_timestamp(timestamp / 10000000);
  m.set_reporting_fraction(globals.fraction);
  m.set_forced(globals.force);
}

void Payload::AddFile(std::int32_t kind, const std::wstring& path, bool delete_after_submit, const std::wstring& folder) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
  contents.push_back({std::make_shared<PayloadFile>(kind, path), folder, delete_after_submit});
}

std::int32_t Payload::EvaluateHistory(const std::vector<SubmitHistoryEntry>* history) {
  std::vector<SubmitHistoryEntry> stored;
  if (history == nullptr) {
    stored = Globals::Instance().stateManager.GetHistory(GetType(), GetName());
    history = &stored;
  }
  if (history->empty()) return 0;
  const auto is_reported = [](std::int32_t state) { return state == Sent || state == NotWanted || state == Empty; };
  if (is_reported(history->back().state)) return 1;
  std::int32_t failures = 0;
  for (auto entry = history->rbegin(); entry != history->rend(); ++entry) {
    if (is_reported(entry->state)) return 0;
    if (entry->state == Error || entry->state == SubmitFailed || entry->state == UnknownResponse) ++failures;
    if (failures >= GetMaxFailures()) return 2;
  }
  return 0;
}

std::int32_t Payload::CheckReadiness(bool force, const std::vector<SubmitHistoryEntry>& history,
                                     std::int32_t retry_minutes) {
  if (force) return ReadyToSend;
  const std::int32_t evaluated = EvaluateHistory(&history);
  if (evaluated == 1) {
    kvn::log::WriteFormatted(4, where(__LINE__), "Already reported, skipping...");
    return AlreadyReported;
  }
  if (evaluated == 2) {
    kvn::log::WriteFormatted(5, where(__LINE__), "Too many failures reporting this dump, forgetting it");
    return TooManyFailures;
  }
  if (evaluated != 0) throw kvn::exceptions::fatal(-1, "Unsupported payload history state");
  if (!history.empty() && NowTicks() - history.back().time <= retry_minutes * ticks_per_minute) {
    kvn::log::WriteFormatted(4, where(__LINE__), "Retry interval not reached yet, skipping...");
    return ReadinessRetryIntervalNotReached;
  }
  return ReadyToSend;
}

void Payload::RecordSubmitState(std::int32_t state) {
  lastSubmitState = state;
  Globals::Instance().stateManager.Record(GetType(), GetName(), state);
}

bool Payload::SendBody(kvn::vw::Client& client, const kvn::vw::submit::Response& response) {
  if (contents.size() == 1 && GetType() != Logs) {
    Packer::SendFileUsingGZip(client, response, *contents.front().content);
    return true;
  }
  return Packer::SendFilesUsingTarGzip(client, response, GetName(), contents);
}

std::optional<std::vector<std::uint8_t>> Payload::SubmitWithMetadata(const std::string& guid,
                                                                     const std::vector<std::uint8_t>& metadata) {
  kvn::log::WriteFormatted(4, where(__LINE__), "About to submit payload of type ({}.{})", GetType(), GetSubType());
  bool root_started = false;
  const auto stop_root = [&root_started] {
    if (!root_started) return;
    root_started = false;
    kvn::root::cmnos_release();
    kvn::root::cmnos_init(0);
  };
  try {
    kvn::log::WriteFormatted(2, where(__LINE__), "* Initializing Velloway and connecting to server...");
    kvn::vw::Client client(clientId, kvn::vw::GetServerUrl(clientId), kvn::vw::InitKorvaneIdentity(guid));
    const auto response = client.Submit(client.BaseUrl(), metadata);
    switch (response.kind) {
      case 1:
        kvn::log::WriteFormatted(4, where(__LINE__), "* Metadata submitted and we don't want this payload. Marking as reported.");
        RecordSubmitState(NotWanted);
        return std::nullopt;
      case 2:
        kvn::log::WriteFormatted(4, where(__LINE__),
                                 "* Metadata submitted, server tells to postpone this submit. Will attempt next time.");
        RecordSubmitState(Postponed);
        return std::nullopt;
      case 3:
        kvn::log::WriteFormatted(4, where(__LINE__),
                                 "* Metadata submitted and we want this payload. Proceeding to send payload body.");
        break;
      default:
        kvn::log::WriteFormatted(4, where(__LINE__),
                                 "* Metadata submitted and got unknown response from server. Will attempt next time.");
        RecordSubmitState(UnknownResponse);
        return std::nullopt;
    }
    CollectContents();
    std::int64_t total = 0;
    for (const auto& info : contents) total += info.content->GetSize();
    if (contents.empty() || total == 0) {
      kvn::log::WriteFormatted(2, where(__LINE__), "* Payload is empty or inaccessible, skipping...");
      RecordSubmitState(Empty);
      return std::nullopt;
    }
    kvn::root::cmnos_init(1);
    kvn::root::cmnos_acquire();
    root_started = true;
    const bool sent = SendBody(client, response);
    if (!sent && GetType() == PerfTrace) {
      kvn::log::WriteFormatted(7, where(__LINE__), "Perftrace payload could not be read correctly.");
      RecordSubmitState(Error);
      stop_root();
      return std::nullopt;
    }
    kvn::log::WriteFormatted(4, where(__LINE__), "Payload body was sent successfully.");
    RecordSubmitState(Sent);
    stop_root();
    return response.responseData;
  } catch (const kvn::exceptions::error& e) {
    stop_root();
    kvn::log::Write(5, where(__LINE__), e, "Velloway submitting failed.");
    RecordSubmitState(SubmitFailed);
    return std::nullopt;
  } catch (...) {
    stop_root();
    throw;
  }
}

std::wstring Payload::GetDeleteMasksSetting() {
  kvn::settings::SettingsModuleInterface settings;
  if (settings.Load())
    if (auto* module = settings.Get()) return module->GetPropertyOrDefault(L"rador://config/Kestrox/FilesToDeleteOnSubmit", L"");
  return {};
}

void Payload::AfterSubmit() {
  if (EvaluateHistory() == 0) return;
  const auto masks = ParseMaskList(GetDeleteMasksSetting());
  for (const auto& info : contents) {
    // Masks apply to files only: a generated content has a bare name that would
    // otherwise match a file of the same name in the current folder.
    if (!info.content || !info.content->IsFile()) continue;
    if (info.deleteAfterSubmit || MatchesMaskList(masks, info.content->GetPath())) DeleteContent(info);
  }
}

void Payload::DeleteContent(const FileInfo& info) {
  if (Globals::Instance().keep) {
    kvn::log::WriteFormatted(2, where(__LINE__), "Delete disabled by commandline argument");
    return;
  }
  const std::wstring path = info.content->GetPath();
  if (kvn::files::delete_file(path)) {
    kvn::log::WriteFormatted(2, where(__LINE__), "Deleted already processed file '{}'", kvn::to_narrow(path));
    return;
  }
  kvn::log::WriteFormatted(5, where(__LINE__),
                           "Failed to delete already processed file '{}' due to error: {}\n Scheduling remove after reboot instead",
                           kvn::to_narrow(path), static_cast<std::int32_t>(GetLastError()));
  if (!path.empty()) MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

bool Payload::SubmitLoggedMetadata(const MetadataBuilder& builder) {
  const auto& m = builder.metadata;
  kvn::log::WriteFormatted(2, where(__LINE__), "* Following logs submit metadata will be sent:");
  kvn::log::WriteFormatted(2, where(__LINE__), "  - Product: {}", m.product());
  kvn::log::WriteFormatted(2, where(__LINE__), "  - Guid: {}", m.guid());
  kvn::log::WriteFormatted(2, where(__LINE__), "  - Type: {}", static_cast<int>(m.type()));
  kvn::log::WriteFormatted(2, where(__LINE__), "  - Version: {}", m.version());
  kvn::log::WriteFormatted(2, where(__LINE__), "  - OS Version: {}", m.os_version());
  kvn::log::WriteFormatted(2, where(__LINE__), "  - Timestamp: {}", m.timestamp());
  const std::string bytes = m.SerializeAsString();
  return SubmitWithMetadata(m.guid(), std::vector<std::uint8_t>(bytes.begin(), bytes.end())).has_value();
}

}  // namespace kvn::kestrox
