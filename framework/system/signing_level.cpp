/*
 * Reads a file's cached signing level through two functions looked up at run time, which lets the
 * program start on systems that lack them. When the file has no level yet, one is set and the read
 * is repeated once.
 */
#include "framework/system/signing_level.h"

#include "framework/core/environment.h"
#include "platform/base/errors.h"
#include "platform/loader/module.h"

namespace kvn::systools {

namespace detail {

signing_level_functions& signing_functions() {
  static signing_level_functions functions = [] {
    signing_level_functions found;
    if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
      found.get = reinterpret_cast<get_cached_signing_level_fn>(GetProcAddress(kernel32, "GetCachedSigningLevel"));
      found.set = reinterpret_cast<set_cached_signing_level_fn>(GetProcAddress(kernel32, "SetCachedSigningLevel"));
    }
    return found;
  }();
  return functions;
}

}  // namespace detail

DWORD get_cached_signing_level(HANDLE file, ULONG& level) {
  level = 0;
  try {
    const auto version = environment::os_version::instance();
    // Major and minor are compared together: 6.1 is refused, 6.2 and 10.0 pass.
    if (version->major() < 6 || (version->major() == 6 && version->minor() < 2)) return ERROR_NOT_SUPPORTED;
  } catch (const std::exception&) {
    return ERROR_NOT_SUPPORTED;
  }
  const detail::signing_level_functions& functions = detail::signing_functions();
  if (functions.get == nullptr || functions.set == nullptr) return ERROR_NOT_SUPPORTED;
  ULONG flags = 0;
  if (functions.get(file, &flags, &level, nullptr, nullptr, nullptr)) return ERROR_SUCCESS;
  if (GetLastError() == ERROR_NOT_FOUND) {
    HANDLE source = file;
    // The file is passed as its own single source.
    if (functions.set(&source, 1, 5, file) && functions.get(file, &flags, &level, nullptr, nullptr, nullptr))
      return ERROR_SUCCESS;
  }
  // Taken before anything else can change it; it belongs to whichever call failed last.
  const DWORD error = GetLastError();
  level = 0;
  return error;
}

}  // namespace kvn::systools
