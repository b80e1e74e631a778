#include "kestrox/custody_payload.h"

#include <algorithm>
#include <ctime>
#include <cwctype>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/system/directory_listing.h"
#include "framework/system/files.h"
#include "kestrox/globals.h"
#include "kestrox/status_file.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"
#include "platform/files/paths.h"
#include "platform/processes/waitable_process.h"
#include "platform/security/accounts.h"
#include "platform/security/file_security.h"
#include "platform/security/token.h"
#include "platform/system/heap.h"

namespace kvn::kestrox {

namespace {

constexpr auto where(int line) { return kvn::log::make_location("kestrox", "5C3A71E0", line); }

constexpr std::int64_t unix_epoch_filetime = 116444736000000000;
constexpr std::int64_t ticks_per_second = 10000000;
constexpr std::int64_t default_expiry_ticks = 216000000000;  // 6 hours
// A request written this recently may still be in the writer's hands.
constexpr std::int64_t settle_ticks = 3000000000;  // 5 minutes

std::int64_t ticks_of(const FILETIME& time) {
  const auto value = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return value - unix_epoch_filetime;
}

std::vector<std::wstring> components_of(const std::wstring& path) {
  std::wstring full(32768, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) return {};
  full.resize(length);
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    auto end = full.find_first_of(L"\\/", start);
    if (end == std::wstring::npos) end = full.size();
    if (end > start) {
      std::wstring part = full.substr(start, end - start);
      for (auto& c : part) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  return parts;
}

std::string local_time_text(std::int64_t ticks) {
  const std::time_t seconds = static_cast<std::time_t>(ticks / ticks_per_second);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d %X", &local);
  return text;
}

// The SID of a well-known account of the NT authority with one or two parts.
struct nt_sid {
  PSID sid = nullptr;
  nt_sid(BYTE count, DWORD first, DWORD second = 0) {
    AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, count, first, second, 0, 0, 0, 0, 0, 0, &sid);
  }
  ~nt_sid() {
    if (sid != nullptr) FreeSid(sid);
  }
};

bool is_running_account(PSID owner) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD length = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  std::vector<std::uint8_t> buffer(length);
  bool same = false;
  if (length != 0 && GetTokenInformation(token, TokenUser, buffer.data(), length, &length)) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    same = EqualSid(user->User.Sid, owner) != FALSE;
  }
  CloseHandle(token);
  return same;
}

bool owner_is_trusted(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return false;
  const bool trusted = owner != nullptr && IsTrustedRequestOwner(owner);
  LocalFree(descriptor);
  return trusted;
}

// Why the file a request names can't be sent, or empty when it can: it must be a
// plain file (no link, folder or device) inside a payload directory.
std::string file_refusal(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE) != 0) return "is not a regular file";
  if (path.starts_with(L"\\\\")) return "is not a regular file";
  // The link check is made on the file opened without following a link (as the
  // packer opens it), not on the attributes of a name that may change meanwhile.
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION information{};
    const bool link = GetFileInformationByHandle(file, &information) &&
                      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    const DWORD type = link ? FILE_TYPE_DISK : GetFileType(file);
    CloseHandle(file);
    if (link) return "is a link";
    if (type != FILE_TYPE_DISK) return "is not a regular file";
  }
  for (const auto& directory : Globals::Instance().paths)
    if (IsInsideDirectory(path, directory)) return {};
  return "lies outside the payload directories";
}

enum class read_outcome { read, failed, locked };

// The request's bytes. A file that can't be opened reads as no bytes, except one
// another process holds open for writing, which is tried again on the next run.
read_outcome read_request(const std::wstring& path, std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? read_outcome::locked : read_outcome::read;
  }
  read_outcome outcome = read_outcome::read;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      const DWORD error = GetLastError();
      outcome = error == ERROR_LOCK_VIOLATION ? read_outcome::locked : read_outcome::failed;
      break;
    }
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  CloseHandle(file);
  return outcome;
}

std::unique_ptr<CustodyPayload> load_request(const std::wstring& path) {
  const std::string name = kvn::to_narrow(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return nullptr;  // gone meanwhile
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    kvn::log::WriteFormatted(7, where(__LINE__), "Submit request '{}' is a link, refused", name);
    return nullptr;
  }
  if (NowTicks() - ticks_of(data.ftLastWriteTime) < settle_ticks) {
    kvn::log::WriteFormatted(4, where(__LINE__), "Submit request '{}' was written in the last 5 minutes, trying again next time",
                             name);
    return nullptr;
  }
  // Anyone may add files to a payload directory; only the product's own accounts
  // may ask for a file to leave the machine.
  if (!owner_is_trusted(path)) {
    kvn::log::WriteFormatted(7, where(__LINE__), "Submit request '{}' is not owned by a trusted account, refused", name);
    return nullptr;
  }
  std::string bytes;
  const read_outcome outcome = read_request(path, bytes);
  if (outcome == read_outcome::locked) {
    kvn::log::WriteFormatted(4, where(__LINE__), "Submit request '{}' is in use, trying again next time", name);
    return nullptr;
  }
  com::korvane::vw::plugins::submit::QueuedSubmit request;
  if (outcome == read_outcome::failed || !request.ParseFromString(bytes)) {
    kvn::log::WriteFormatted(7, where(__LINE__), "Failed to load submit metadata from '{}'", name);
    DeleteSubmitFile(path);
    return nullptr;
  }
  std::int64_t expiry = 0;
  if (request.retry_until() != 0) {
    expiry = request.retry_until() * ticks_per_second;
  } else {
    kvn::log::WriteFormatted(0, where(__LINE__),
                             "Submit request '{}' does not contain retry_until value. Defaulting to 6 hours", name);
    expiry = ticks_of(data.ftCreationTime) / ticks_per_second * ticks_per_second + default_expiry_ticks;
  }
  if (NowTicks() > expiry) {
    kvn::log::WriteFormatted(4, where(__LINE__), "Submit request '{}' expired at '{}'", name, local_time_text(expiry));
    DeleteSubmitFile(path);
    return nullptr;
  }
  const std::wstring file = kvn::to_wide(request.file_path());
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (file.empty() || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    kvn::log::WriteFormatted(7, where(__LINE__), "Submit metadata points to non-existent file '{}'", kvn::to_narrow(file));
    DeleteSubmitFile(path);
    return nullptr;
  }
  if (const std::string refusal = file_refusal(file); !refusal.empty()) {
    kvn::log::WriteFormatted(7, where(__LINE__), "Submit metadata of '{}' names a file that {}, refused: '{}'", name,
                             refusal, kvn::to_narrow(file));
    DeleteSubmitFile(path);
    return nullptr;
  }
  auto payload = std::make_unique<CustodyPayload>(request.client_id(), request.metadata(), path, NowTicks());
  payload->AddFile(3, file, true, L"");
  return payload;
}

}  // namespace

bool IsInsideDirectory(const std::wstring& path, const std::wstring& directory) {
  const auto inner = components_of(path);
  const auto outer = components_of(directory);
  if (outer.empty() || inner.size() <= outer.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

bool IsTrustedRequestOwner(PSID owner) {
  const nt_sid system(1, SECURITY_LOCAL_SYSTEM_RID);
  const nt_sid administrators(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
  if (system.sid != nullptr && EqualSid(owner, system.sid)) return true;
  if (administrators.sid != nullptr && EqualSid(owner, administrators.sid)) return true;
  return is_running_account(owner);
}

void DeleteSubmitFile(const std::wstring& path) {
  for (const auto& directory : Globals::Instance().paths) {
    if (!IsInsideDirectory(path, directory)) continue;
    if (!kvn::files::delete_file(path))
      kvn::log::WriteFormatted(7, where(__LINE__), "Failed to delete payload file '{}'", kvn::to_narrow(path));
    return;
  }
  throw kvn::exceptions::error(87, "Attempted to delete payload outside payload directory.");
}

std::vector<std::unique_ptr<CustodyPayload>> CreateCustodyPayloads() {
  const auto& globals = Globals::Instance();
  if (globals.paths.empty()) throw kvn::exceptions::error(1805, "Payload directory not set");
  std::vector<std::unique_ptr<CustodyPayload>> payloads;
  for (const auto& directory : globals.paths) {
    const auto requests = kvn::files::enum_directory(directory, L"*.submit", false, true);
    if (requests.empty()) {
      kvn::log::WriteFormatted(5, where(__LINE__), "No queued submits found.");
      continue;
    }
    for (const auto& path : requests)
      if (auto payload = load_request(path)) payloads.push_back(std::move(payload));
  }
  return payloads;
}

CustodyPayload::CustodyPayload(std::int32_t client_id, std::string metadata_, std::wstring request_path,
                               std::int64_t time_)
    : Payload(client_id), time(time_), metadata(std::move(metadata_)), requestPath(std::move(request_path)) {}

std::int32_t CustodyPayload::GetReadiness(bool force) {
  return CheckReadiness(force, Globals::Instance().stateManager.GetHistory(Custody, requestPath), 30);
}

bool CustodyPayload::Submit() {
  const bool sent = SubmitWithMetadata("", std::vector<std::uint8_t>(metadata.begin(), metadata.end())).has_value();
  if (sent)
    for (const auto& info : contents)
      if (info.content && info.content->kind == 3)
        kvn::log::WriteFormatted(4, where(__LINE__), "'{}' suspicious file was successfully sent to custody.",
                                 kvn::to_narrow(info.content->GetPath()));
  return sent;
}

void CustodyPayload::DeleteContent(const FileInfo&) { DeleteSubmitFile(requestPath); }

}  // namespace kvn::kestrox
