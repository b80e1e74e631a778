/*
 * Carries out reads, writes, deletions and enumerations on the settings stores and reports their
 * outcome. The location's type decides the route: an INI file goes to the accessor of that very
 * file, the other known types go through the light settings layer, and an unknown type raises an
 * error. Reads let the stores' exceptions through, while the other operations turn kvn errors into
 * result codes; the outcome is then handed to LogAccess. Text reads build on ReadValue and
 * ReadString, with the quote rule on top. Change watching is shut down on a background task, which
 * the destructor waits for.
 */
#include "framework/settings/src/store/property_store_server.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "framework/core/base64.h"
#include "framework/core/exceptions.h"
#include "framework/core/nocase.h"
#include "framework/core/text_conversion.h"
#include "framework/log/log.h"
#include "framework/settings_accessor/accessor_base.h"
#include "framework/settings_accessor/settings_lite.h"
#include "framework/settings_accessor/store_type.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/task_container.h"
#include "framework/tasklib/tasks_module_access.h"

namespace kvn::settings {
namespace {

using kvn::settings_accessor::ChangeType;
using kvn::settings_accessor::StoredValue;
using kvn::settings_lite::Value;

constexpr std::uint32_t kNotFound = 3;
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kInsufficientBuffer = 122;
// Not a failure: a value was found, but it is a default. Code that tests only for 0 would treat it
// as missing.
constexpr std::uint32_t kFoundDefault = 3567;

constexpr kvn::log::Location access_log_where(int line) noexcept {
  return kvn::log::make_location("settings", "E0B3C7B6", line);
}

// Type 4 is left out on purpose of the routing: callers test for the INI file first, and what is
// neither goes to throw_unknown_type.
bool is_layer_type(std::int32_t type) noexcept { return type == 1 || type == 2 || type == 3 || type == 5 || type == 6; }

[[noreturn]] void throw_unknown_type() {
  throw kvn::exceptions::property_error(-1, "StoreServer: unknown store type, unable to pick an implementation");
}

// The cast makes a negative code a large unsigned one: the -1 of an unknown store type comes back
// as 4294967295.
std::uint32_t code_of(const kvn::exceptions::error& error) noexcept { return static_cast<std::uint32_t>(error.code()); }

// Whether `file` names something inside `folder` (which ends in "\"): the
// folder's text (without case) followed by path components that are neither
// empty, "." nor "..", and no ":" (no drive, no stream) anywhere after it.
bool is_inside_folder(std::wstring_view file, std::wstring_view folder) {
  // The closing backslash matters for the prefix test below: without it "C:\App\ini" would also
  // match "C:\App\ini2\a.ini".
  if (folder.empty() || folder == kNoFolder || folder.back() != L'\\') return false;
  if (folder.size() >= 5 && kvn::strings::nocase::equals(folder.substr(0, 5), L"HKEY_")) return false;
  if (file.size() <= folder.size() || !kvn::strings::nocase::equals(file.substr(0, folder.size()), folder))
    return false;
  std::wstring_view rest = file.substr(folder.size());
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end at it and
  // only ":" would be looked for.
  if (rest.find_first_of(std::wstring_view(L":\0", 2)) != std::wstring_view::npos) return false;
  while (true) {
    // Walks the components one by one. With folder "C:\App\", the file "c:\app\sub\a.ini" leaves
    // "sub" and "a.ini" and passes; "C:\App\sub\..\a.ini" stops at ".."; "C:\App\sub\" ends in an
    // empty component and fails too.
    const std::size_t end = rest.find_first_of(L"\\/");
    const std::wstring_view part = rest.substr(0, end);
    if (part.empty() || part == L"." || part == L"..") return false;
    if (end == std::wstring_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

void ApplyQuoteRule(std::int32_t storeType, std::wstring& value) {
  if (storeType != 1 && storeType != 2 && storeType != StoreTypeIniFile && storeType != 6) return;
  const std::size_t n = value.size();
  // At 3 characters or fewer the leading and trailing pairs would overlap, so such a text is kept
  // whole.
  if (n <= 3) return;
  const wchar_t quote = value[0];
  if (quote != L'\'' && quote != L'"') return;
  if (value[1] != quote || value[n - 1] != quote || value[n - 2] != quote) return;
  // Only the outer layer goes: the five characters ""a"" become "a" with one quote on each side.
  value = value.substr(1, n - 2);
}

// Matches anywhere in the name, so "ApiToken" counts and so does "KeyboardLayout", because it
// contains "key". A harmless value may thus be hidden.
bool IsSecretKeyName(std::wstring_view key) {
  std::wstring lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  for (const std::wstring_view word : {L"password", L"key", L"secret", L"token"})
    if (lower.find(word) != std::wstring::npos) return true;
  return false;
}

std::wstring FormatStoreValue(const Value& value, bool hidden) {
  // std::visit would throw std::bad_variant_access on a valueless variant, so this case is
  // answered before it.
  if (value.Get().valueless_by_exception()) return L"Variant(empty)";
  return std::visit(
      [hidden](const auto& held) -> std::wstring {
        using T = std::decay_t<decltype(held)>;
        // The alternative's name and, when hidden, the length that stands for its content.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return L"Variant(empty)";
        } else if constexpr (std::is_same_v<T, bool>) {
          if (hidden) return L"Variant(bool: <hidden, length 1>)";
          return fmt::format(L"Variant(bool: {})", held ? L"true" : L"false");
        } else if constexpr (std::is_integral_v<T>) {
          constexpr const wchar_t* name = std::is_same_v<T, std::int32_t>    ? L"int32_t"
                                          : std::is_same_v<T, std::int64_t>  ? L"int64_t"
                                          : std::is_same_v<T, std::uint32_t> ? L"uint32_t"
                                                                             : L"uint64_t";
          // The length shown depends on the alternative: bytes for integers and blobs, characters
          // for texts, elements for lists. A hidden int32 42 prints as "Variant(int32_t: <hidden,
          // length 4>)".
          if (hidden) return fmt::format(L"Variant({}: <hidden, length {}>)", name, sizeof(T));
          return fmt::format(L"Variant({}: {})", name, held);
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (hidden) return fmt::format(L"Variant(string: <hidden, length {}>)", held.size());
          return fmt::format(L"Variant(string: '{}')", kvn::to_wide(held));
        } else if constexpr (std::is_same_v<T, std::wstring>) {
          if (hidden) return fmt::format(L"Variant(wstring: <hidden, length {}>)", held.size());
          return fmt::format(L"Variant(wstring: '{}')", held);
        } else if constexpr (std::is_same_v<T, std::vector<std::wstring>>) {
          if (hidden) return fmt::format(L"Variant(wstring_list: <hidden, length {}>)", held.size());
          std::wstring joined;
          for (std::size_t i = 0; i < held.size(); ++i) {
            if (i != 0) joined += L',';
            joined += held[i];
          }
          return L"Variant(wstring_list: " + joined + L")";
        } else {
          if (hidden) return fmt::format(L"Variant(blob: <hidden, length {}>)", held.size());
          return L"Variant(blob: " + kvn::base64_encode(held.data(), held.data() + held.size()) + L")";
        }
      },
      value.Get());
}

PropertyStoreServer::PropertyStoreServer(ISettingsStoreOwner* module) : module_(module) {}

// The termination task's function holds `this`, so the object must outlive it.
PropertyStoreServer::~PropertyStoreServer() { WaitForTermination(); }

void PropertyStoreServer::WaitForTermination() {
  // The exchange takes the task out, so one caller waits for it; a second call finds null and
  // returns at once.
  if (auto task = terminateTask_.exchange(nullptr))
    kvn::tasklib::wait_for_task(*task, std::numeric_limits<std::int64_t>::max());
}

// Opens the INI file by its physical path, with section and key passed separately; the layer types
// are addressed by a property path built from the location instead.
std::optional<StoredValue> PropertyStoreServer::ReadValue(const StoreLocation& location) {
  if (location.storeType == StoreTypeIniFile)
    return module_->GetSettingsLite().GetIniAccessorForFile(location.physicalPath)->Read(location.section, location.key);
  if (!is_layer_type(location.storeType)) throw_unknown_type();
  return module_->GetSettingsLite().Read(location.GetPropertyPath());
}

std::uint32_t PropertyStoreServer::ReadString(const StoreLocation& location, std::wstring& value) {
  const std::optional<StoredValue> stored = ReadValue(location);
  if (!stored) {
    LogAccess(kNotFound, L"read", location, nullptr);
    return kNotFound;
  }
  const std::uint32_t result = stored->attribute != 0 ? kFoundDefault : 0;
  // Logged before the conversion, so a read whose value cannot be turned into text still leaves
  // its line. If ToWString throws, `value` keeps its old content.
  LogAccess(result, L"read", location, &stored->value);
  value = stored->value.ToWString();
  return result;
}

std::uint32_t PropertyStoreServer::ReadStringUnquoted(const StoreLocation& location, std::wstring& value) {
  const std::uint32_t result = ReadString(location, value);
  // A default (3567) skips the rule and keeps its quotes. The log line written by ReadString shows
  // the text as stored, before the quotes are taken off.
  if (result == 0) ApplyQuoteRule(location.storeType, value);
  return result;
}

std::uint32_t PropertyStoreServer::ReadStringToBuffer(const StoreLocation& location, wchar_t* buffer,
                                                      std::size_t capacity) {
  std::wstring text;
  const std::uint32_t result = ReadString(location, text);
  if (result == 0)
    ApplyQuoteRule(location.storeType, text);
  else if (result != kFoundDefault)
    return result;
  // Capacity is tested before the pointer, so a null buffer with capacity 0 gives 122, not 87. It
  // also keeps `capacity - 1` below from wrapping around.
  if (capacity == 0) return kInsufficientBuffer;
  if (buffer == nullptr) return kInvalidParameter;
  // One place is kept for the terminator. The text "abcdef" with capacity 4 leaves "abc" and
  // returns 122; it needs capacity 7 to fit and return 0.
  const std::size_t copied = std::min(text.size(), capacity - 1);
  std::copy_n(text.data(), copied, buffer);
  buffer[copied] = L'\0';
  // A default that fits also returns 0 here, so the caller cannot tell it from a stored value.
  return text.size() < capacity ? 0 : kInsufficientBuffer;
}

// The unknown-type error is raised inside the try and so becomes a code, unlike in ReadValue.
// Exceptions that are not kvn errors, such as std::bad_alloc, pass to the caller and no line is
// logged.
std::uint32_t PropertyStoreServer::WriteValue(const StoreLocation& location, const Value& value) {
  // Delete logs for itself, so this call appears in the log as "delete" and not as "write".
  if (location.key.empty()) return Delete(location);
  std::uint32_t result = 0;
  try {
    if (location.storeType == StoreTypeIniFile) {
      module_->GetSettingsLite().GetIniAccessorForFile(location.physicalPath)->Write(location.section, location.key,
                                                                                     StoredValue(value));
    } else if (is_layer_type(location.storeType)) {
      module_->GetSettingsLite().Write(location.GetPropertyPath(), StoredValue(value));
    } else {
      throw_unknown_type();
    }
  } catch (const kvn::exceptions::error& error) {
    result = code_of(error);
  }
  LogAccess(result, L"write", location, &value);
  return result;
}

std::uint32_t PropertyStoreServer::WriteString(const StoreLocation& location, const wchar_t* value) {
  // With a key set, null removes that one value; with an empty key the whole section goes. An
  // empty text is not null and is written as a value.
  if (value == nullptr) return Delete(location);
  return WriteValue(location, Value(std::wstring(value)));
}

std::uint32_t PropertyStoreServer::Delete(const StoreLocation& location) {
  std::uint32_t result = 0;
  try {
    if (location.storeType == StoreTypeIniFile) {
      const auto accessor = module_->GetSettingsLite().GetIniAccessorForFile(location.physicalPath);
      if (location.key.empty())
        accessor->DeleteSection(location.section);
      else
        accessor->DeleteValue(location.section, location.key);
    } else if (is_layer_type(location.storeType)) {
      const PropertyPath path = location.GetPropertyPath();
      // The store comes first: if this throws, the cache step below is skipped and the cached
      // value stays, matching a store that did not report the deletion as done.
      module_->GetSettingsLite().Delete(path);
      // A cached value of the path is stale now; the registry is never cached.
      if (location.storeType != StoreTypeRegistry)
        module_->ResolveCachedChange(ChangeType::Removed, path, std::nullopt, 2);
    } else {
      throw_unknown_type();
    }
  } catch (const kvn::exceptions::error& error) {
    result = code_of(error);
  }
  LogAccess(result, L"delete", location, nullptr);
  return result;
}

std::uint32_t PropertyStoreServer::Enumerate(const StoreLocation& location, std::vector<PropertyPath>& paths) {
  std::uint32_t result = 0;
  try {
    // Collected aside, so a failure halfway through leaves the caller's `paths` as it was.
    std::vector<PropertyPath> found;
    if (location.storeType == StoreTypeIniFile) {
      // No scheme exists for an INI file named by its path: this throws
      // property_error 13 before the file is asked.
      const PropertyPath path = location.GetPropertyPath();
      const auto accessor = module_->GetSettingsLite().GetIniAccessorForFile(location.physicalPath);
      for (const std::wstring& key : accessor->Enumerate(location.section))
        found.emplace_back(SchemeToStoreType(path.Scheme()), path.Store(), location.section, key);
    } else if (is_layer_type(location.storeType)) {
      // The light layer has its own path type, so each hit is rebuilt field by field, with its
      // scheme turned back into a store type.
      for (const kvn::settings_lite::PropertyPath& light : module_->GetSettingsLite().Enumerate(location.GetPropertyPath()))
        found.emplace_back(SchemeToStoreType(light.Scheme()), light.Store(), light.Section(), light.Key());
    } else {
      throw_unknown_type();
    }
    paths = std::move(found);
  } catch (const kvn::exceptions::error& error) {
    result = code_of(error);
  }
  LogAccess(result, L"enumerate", location, nullptr);
  return result;
}

void PropertyStoreServer::TerminateStore() {
  kvn::settings_lite::Storages& storages = module_->GetSettingsLite().GetStorages();
  // One switch being on is enough to start the task; with both off there is nothing to stop.
  if (!storages.ExternalWatchEnabled.load() && !storages.WriteNotificationsEnabled.load()) return;
  // One task at a time: a second caller finds it pending, and the task leaves
  // both switches off.
  if (terminating_.exchange(true)) return;
  try {
    auto task = kvn::tasklib::create_task(
        kvn::tasklib::get_task_processor(), kvn::tasklib::get_module_task_container()->get_low_level(),
        "kvn::settings::PropertyStoreServer::TerminateStore", [this, &storages] {
          storages.ExternalWatchEnabled.store(false);
          storages.StopNotifications(0);
          storages.WriteNotificationsEnabled.store(false);
          storages.StopNotifications(1);
          // Cleared last, once both switches are off and both stops have returned, so no second
          // task can overlap this one.
          terminating_.store(false);
        });
    terminateTask_.store(task.get_task_ifc());
  } catch (...) {
    // Without this reset, a task that could not be created would leave the flag set and block
    // later attempts.
    terminating_.store(false);
    throw;
  }
}

// The operations above do not call this themselves, so it has to run before them for a location
// named by another process. The registry names are compared with case: "localmachine" is refused.
// Types 1, 2, 5 and 6 match neither branch and pass.
void PropertyStoreServer::CheckForeignLocation(const StoreLocation& location) {
  bool allowed = true;
  if (location.storeType == StoreTypeIniFile) {
    IStorePaths& paths = module_->GetStoreOwnerPaths();
    allowed = is_inside_folder(location.physicalPath, paths.GetIniStorePath()) ||
              is_inside_folder(location.physicalPath, paths.GetDefStorePath());
  } else if (location.storeType == StoreTypeRegistry) {
    allowed = location.physicalPath == L"LocalMachine" || location.physicalPath == L"CurrentUser";
  }
  if (!allowed) throw kvn::exceptions::property_error(static_cast<int>(kAccessDenied), "Access to the store location is denied");
}

void PropertyStoreServer::LogAccess(std::uint32_t result, const wchar_t* operation, const StoreLocation& location,
                                    const Value* value) const {
  // Tested first, so that no text is formatted while the log is off.
  if (!module_->IsStoreAccessLogging()) return;
  try {
    std::wstring line = fmt::format(
        L"[settings module] Property Store Access | Result: {}, Operation: {}, StoreType: {}, StorePath: '{}', "
        L"Section: '{}', Key: '{}'",
        result, operation, location.storeType, location.physicalPath, location.section, location.key);
    // The key name alone decides whether the content is hidden; section, key and path are written
    // in either case. Operations that have no value to show pass null and get no Value part.
    if (value != nullptr) line += L", Value: " + FormatStoreValue(*value, IsSecretKeyName(location.key));
    kvn::log::Write(kvn::log::level::debug, access_log_where(__LINE__), line.c_str());
  } catch (const std::exception&) {
    // A log line that cannot be built is not written; the store access stands.
  }
}

}  // namespace kvn::settings
