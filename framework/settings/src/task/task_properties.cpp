/*
 * Reads and writes per-task settings by putting the task identifier into a template path. Reads
 * first ask the dispatcher's defaults map for the template's default, then let the task's own path
 * override it; writes go straight to the settings module without consulting defaults. Label and
 * comment texts make an extra pass through loadString in both directions. The bodies run inside
 * PropertyOperationGuard, whose result becomes the returned code.
 */
#include "framework/settings/src/task/task_properties.h"

#include <algorithm>
#include <cwctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/core/exceptions.h"
#include "framework/settings/src/property/property_dispatcher.h"
#include "framework/settings/src/property/settings_module.h"

namespace kvn::settings {
namespace {

constexpr const char* kGetTask = "Error getting task property";
constexpr const char* kSetTask = "Error setting task property";
constexpr int kInvalidParameter = 87;
constexpr std::uint32_t kNotFound = 3;
constexpr std::wstring_view kTaskWildcard = L"***TaskGUID***";
constexpr std::wstring_view kResourcePrefix = L"*@";
constexpr unsigned kFirstResource = 1000;

[[noreturn]] void ThrowBadArgument() { throw kvn::exceptions::property_error(kInvalidParameter, "Invalid argument"); }

// Labels and comments may be stored as references to the caller's string resources.
bool IsResourceKey(const PropertyPath& path) { return path.Key() == L"Label" || path.Key() == L"Comment"; }

}  // namespace

// The section must match the wildcard exactly, letter case included. taskId must not be null here;
// the methods below check it before they call.
PropertyPath SubstituteTaskWildcard(const PropertyPath& templatePath, const wchar_t* taskId) {
  if (templatePath.Section() != kTaskWildcard)
    throw kvn::exceptions::property_error(kInvalidParameter, "Task wildcard not found in property path");
  PropertyPath actual = templatePath;
  actual.Compose(templatePath.Scheme(), templatePath.Store(), taskId, templatePath.Key());
  return actual;
}

// Both pointers are kept as given and not owned, so the module and the dispatcher must outlive
// this object.
TaskProperties::TaskProperties(SettingsModule* module, PropertyDispatcher* dispatcher)
    : loadString([](HMODULE, unsigned) { return std::optional<std::wstring>(); }),
      module_(module),
      dispatcher_(dispatcher) {}

std::uint32_t TaskProperties::GetString(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                                        std::wstring& value) {
  return static_cast<std::uint32_t>(PropertyOperationGuard(kGetTask, [&]() -> std::uint32_t {
    if (taskId == nullptr || templatePath == nullptr) ThrowBadArgument();
    const PropertyPath path = KorvanePropertyPath(std::wstring(templatePath));
    std::uint32_t result = kNotFound;
    // The default is looked up under the template path itself, wildcard included. Without one the
    // result stays 3 and the task's stored value is not read.
    if (dispatcher_->defaults->GetDefault(path, value)) {
      const std::int32_t read = dispatcher_->GetPropertyOrDefault(SubstituteTaskWildcard(path, taskId), value);
      // Code 3 from the second read only means the task has no value of its own; the default found
      // above answers the call, so it counts as success.
      result = read == 3 ? 0 : static_cast<std::uint32_t>(read);
    }
    if (module != nullptr && IsResourceKey(path) && value.compare(0, kResourcePrefix.size(), kResourcePrefix) == 0) {
      const std::wstring_view digits = std::wstring_view(value).substr(kResourcePrefix.size());
      unsigned id = 0;
      // Stops at the first non-digit and after nine digits, so the number is at most 999999999 and
      // cannot overflow. "*@1005" gives 1005, "*@12x" gives 12, and "*@" alone gives 0.
      for (std::size_t i = 0; i < digits.size() && std::iswdigit(digits[i]) && i < 9; ++i)
        id = id * 10 + static_cast<unsigned>(digits[i] - L'0');
      // A reference the loader cannot resolve reads as empty text, and the result code stays as it
      // was.
      value = loadString(module, id).value_or(std::wstring());
    }
    return result;
  }));
}

std::uint32_t TaskProperties::GetStringToBuffer(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                                                wchar_t* buffer, std::size_t capacity) {
  return static_cast<std::uint32_t>(PropertyOperationGuard(kGetTask, [&]() -> std::uint32_t {
    if (buffer == nullptr || capacity == 0) ThrowBadArgument();
    std::wstring text;
    const std::uint32_t result = GetString(module, taskId, templatePath, text);
    // One place is kept for the terminator, and the zero-capacity check above keeps the
    // subtraction from wrapping. With capacity 4, "abc" fits whole, while "abcd" is copied as
    // "abc".
    const std::size_t copied = std::min(text.size(), capacity - 1);
    std::copy_n(text.data(), copied, buffer);
    buffer[copied] = L'\0';
    // Thrown only after the copy, so the caller still gets the terminated beginning of the text
    // along with the error. It takes precedence over the code GetString returned.
    if (text.size() >= capacity) throw kvn::exceptions::property_error(122, "Buffer is too small");
    return result;
  }));
}

std::uint32_t TaskProperties::GetInt32(HMODULE, const wchar_t* taskId, const wchar_t* templatePath,
                                       std::int32_t* value) {
  return static_cast<std::uint32_t>(PropertyOperationGuard(kGetTask, [&]() -> std::uint32_t {
    if (taskId == nullptr || value == nullptr || templatePath == nullptr) ThrowBadArgument();
    const PropertyPath path = KorvanePropertyPath(std::wstring(templatePath));
    std::int64_t read = 0;
    std::uint32_t result = kNotFound;
    if (dispatcher_->defaults->GetDefault(path, read)) {
      const std::int32_t code = dispatcher_->GetPropertyOrDefault(SubstituteTaskWildcard(path, taskId), read);
      result = code == 3 ? 0 : static_cast<std::uint32_t>(code);
    }
    // The value is read as 64 bits so that one too large is noticed instead of cut: 2147483648
    // throws here, before the caller's variable is written.
    if (read < INT32_MIN || read > INT32_MAX) throw std::range_error("narrowing error");
    *value = static_cast<std::int32_t>(read);
    return result;
  }));
}

std::uint32_t TaskProperties::SetString(HMODULE module, const wchar_t* taskId, const wchar_t* templatePath,
                                        const wchar_t* value) {
  // A null value is refused rather than taken as a request to delete. This check returns its code
  // directly, before the guard is entered.
  if (taskId == nullptr || templatePath == nullptr || value == nullptr) return kInvalidParameter;
  return static_cast<std::uint32_t>(PropertyOperationGuard(kSetTask, [&]() -> std::int32_t {
    const PropertyPath path = KorvanePropertyPath(std::wstring(templatePath));
    std::wstring stored = value;
    if (module != nullptr && IsResourceKey(path)) {
      // Identifiers are tried in sequence and the first missing one ends the search. With
      // resources 1000, 1001 and 1003, a text equal to 1001 is stored as "*@1001", but one equal
      // to 1003 is stored literally. Of equal resources the lowest identifier wins.
      for (unsigned id = kFirstResource;; ++id) {
        const std::optional<std::wstring> resource = loadString(module, id);
        if (!resource) break;
        if (*resource == stored) {
          stored = std::wstring(kResourcePrefix) + std::to_wstring(id);
          break;
        }
      }
    }
    return module_->WriteProperty(SubstituteTaskWildcard(path, taskId), stored.c_str());
  }));
}

std::uint32_t TaskProperties::SetInt32(HMODULE, const wchar_t* taskId, const wchar_t* templatePath,
                                       std::int32_t value) {
  return static_cast<std::uint32_t>(PropertyOperationGuard(kSetTask, [&]() -> std::int32_t {
    if (taskId == nullptr || templatePath == nullptr) ThrowBadArgument();
    const PropertyPath path = KorvanePropertyPath(std::wstring(templatePath));
    // The wildcard is replaced before the write is called, so a template without it throws and
    // nothing is written.
    return module_->WriteProperty(SubstituteTaskWildcard(path, taskId), value);
  }));
}

}  // namespace kvn::settings
