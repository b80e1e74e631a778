// Context texts of the registry errors and the status mapping.
#include "framework/system/registry_errors.h"

#include <array>
#include <utility>

#include "platform/base/errors.h"

namespace kvn::registry {

// Turns a registry status into the matching exception and closes key handles. throw_registry_error
// returns on status 0 before building any text, so callers can pass every status through it;
// otherwise format_error_context composes the message and asks root_name for the root's printed
// name. Roots are matched by handle value, so a key opened at run time gets the fallback text.
// Closing goes from key_handle::reset to close_key and never throws, which lets destructors use
// it.
std::wstring_view root_name(HKEY root) {
  static const std::array<std::pair<HKEY, std::wstring_view>, 9> names{{
      {HKEY_CLASSES_ROOT, L"HKEY_CLASSES_ROOT"},
      {HKEY_CURRENT_USER, L"HKEY_CURRENT_USER"},
      {HKEY_LOCAL_MACHINE, L"HKEY_LOCAL_MACHINE"},
      {HKEY_USERS, L"HKEY_USERS"},
      {HKEY_PERFORMANCE_DATA, L"HKEY_PERFORMANCE_DATA"},
      {HKEY_CURRENT_CONFIG, L"HKEY_CURRENT_CONFIG"},
      {HKEY_DYN_DATA, L"HKEY_DYN_DATA"},
      {HKEY_PERFORMANCE_TEXT, L"HKEY_PERFORMANCE_TEXT"},
      {HKEY_PERFORMANCE_NLSTEXT, L"HKEY_PERFORMANCE_NLSTEXT"},
  }};
  for (const auto& [key, name] : names)
    if (key == root) return name;
  return L"<Unknown or opened key>";
}

// With the 64-bit flag, sub-key `Software\X` of the local machine root and value `Y`, the message
// "Cannot open" becomes "Cannot open (on 64-bit path: HKEY_LOCAL_MACHINE\Software\X) (on value:
// Y)".
std::wstring format_error_context(const error_context& context) {
  std::wstring text(context.message);
  if (context.key != nullptr) {
    text += L" (on ";
    if ((context.key->access & KEY_WOW64_32KEY) != 0) {
      text += L"32-bit ";
    } else if ((context.key->access & KEY_WOW64_64KEY) != 0) {
      text += L"64-bit ";
    }
    text += L"path: ";
    text += root_name(context.key->root);
    text += L'\\';
    text += context.key->sub_key.view();
    text += L')';
  }
  if (!context.value_name.empty()) {
    text += L" (on value: ";
    text += context.value_name;
    text += L')';
  }
  return text;
}

void throw_registry_error(std::int32_t status, const error_context& context) {
  switch (status) {
    case 0:
      return;
    case 2:
      throw exceptions::key_not_exists(format_error_context(context));
    case 5:
      throw exceptions::insufficient_permissions(format_error_context(context));
    case 1018:
      throw exceptions::deleted_key(format_error_context(context));
    default:
      throw exceptions::registry_error(status, format_error_context(context));
  }
}

void close_key(HKEY key) noexcept {
  if (key == nullptr) return;
  const LONG status = RegCloseKey(key);
  // RegCloseKey returns its error instead of setting the last error, so it is copied there;
  // success leaves the last error alone.
  if (status != 0) SetLastError(static_cast<DWORD>(status));
}

void key_handle::reset() noexcept {
  // A borrowed handle is merely forgotten. Clearing both fields makes a second reset harmless.
  if (owned_) close_key(handle_);
  handle_ = nullptr;
  owned_ = false;
}

}  // namespace kvn::registry
