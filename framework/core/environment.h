// Questions about the machine and the process environment: the operating
// system's version with its product type and native processor platform (read
// once per process), the platform of an executable file from its header, the
// names of platforms, and environment variables.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/system/system_info.h"
#include "platform/base/win_types.h"

namespace kvn::environment {

enum class platform : std::int32_t {
  x86 = 1,
  x64 = 2,
  ia64 = 3,
  arm = 4,
  arm64 = 5,
};

class os_version {
 public:
  struct detail {
    struct os_version_private {
      OSVERSIONINFOEXW version;
      environment::platform native_platform;
      DWORD product;
    };
  };

  // Reads the version record; throws kvn::exceptions::error when ntdll,
  // kernel32 or their functions can't be found, or the native processor
  // architecture has no platform.
  os_version();

  // The process-wide record, created on first use. After its release at exit:
  // kvn::exceptions::fatal 0xC0000005 "Singleton already destroyed".
  static std::shared_ptr<os_version> instance();

  const OSVERSIONINFOEXW& version() const noexcept { return data_.version; }
  DWORD major() const noexcept { return data_.version.dwMajorVersion; }
  DWORD minor() const noexcept { return data_.version.dwMinorVersion; }
  DWORD build() const noexcept { return data_.version.dwBuildNumber; }
  environment::platform native_platform() const noexcept { return data_.native_platform; }
  // GetProductInfo's product type; 0 below version 6.
  DWORD product() const noexcept { return data_.product; }

 private:
  detail::os_version_private data_;
};

// The native platform for a system version: from the native processor
// architecture (PROCESSOR_ARCHITECTURE_*) on build 22000 and later of version 10
// and later, x64 before. Throws kvn::exceptions::error 1630 for an unknown architecture.
platform native_platform_for(DWORD major, DWORD build, WORD processor_architecture);

// IMAGE_FILE_MACHINE_* -> platform; kvn::exceptions::error 1630 for others.
platform machine_to_platform(std::uint16_t machine);
// "x86", "x64", "ia64", "arm", "arm64"; kvn::exceptions::error -1 for others.
std::wstring platform_name(platform value);
// The platform of an executable's image header. Throws kvn::exceptions::error:
// the system error when the file can't be opened or read, 193 for a file that is
// not an image, 1630 for an unknown machine.
platform read_image_file_header(std::wstring_view path);
// The variable's value; kvn::exceptions::error (the last error) when it is
// missing, empty or longer than 32767 characters.
std::wstring get_environment_variable(std::wstring_view name);

}  // namespace kvn::environment

template <>
struct fmt::formatter<kvn::environment::platform> : fmt::formatter<std::int32_t> {
  auto format(kvn::environment::platform value, fmt::format_context& context) const {
    return fmt::formatter<std::int32_t>::format(static_cast<std::int32_t>(value), context);
  }
};
