/*
 * Answers questions about the system and the process environment by asking Windows directly and
 * turning failures into exceptions. The version record is filled once in its constructor, from
 * functions looked up at run time and, on newer builds, the shared user data page. Reading an
 * executable's platform walks its headers in file order and ends in the same machine-to-platform
 * mapping that native images use.
 */
#include "framework/core/environment.h"

#include <cstring>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/detail/os_version_holder.h"
#include "platform/base/errors.h"
#include "platform/files/files.h"
#include "platform/loader/image_machine.h"
#include "platform/files/io_object.h"
#include "platform/loader/module.h"
#include "platform/system/environment.h"
#include "platform/system/user_shared_data.h"

namespace kvn::environment {

namespace {

int last_error() { return static_cast<int>(GetLastError()); }

// GetModuleHandleW neither loads the module nor takes a reference, so this suits only modules that
// stay loaded for the life of the process, as ntdll and kernel32 do.
FARPROC resolve(const wchar_t* module_name, const char* function) {
  HMODULE module = GetModuleHandleW(module_name);
  if (module == nullptr) throw kvn::exceptions::error(last_error(), "GetModuleHandleW ({})", std::wstring(module_name));
  FARPROC address = GetProcAddress(module, function);
  if (address == nullptr) throw kvn::exceptions::error(last_error(), "GetProcAddress ({})", std::string(function));
  return address;
}

using rtl_get_version_fn = NTSTATUS (*)(OSVERSIONINFOW*);
using get_product_info_fn = BOOL (*)(DWORD, DWORD, DWORD, DWORD, PDWORD);

WORD shared_native_processor_architecture() {
  WORD value;
  std::memcpy(&value, kvn::platform::user_shared_data() + kvn::platform::user_shared_data_offset::native_processor_architecture,
              sizeof(value));
  return value;
}

// Reads exactly `size` bytes; false when fewer were there, throws the last error when the read fails.
bool read_exact(HANDLE file, void* buffer, DWORD size, const char* message, const std::wstring& path) {
  // ReadFile also succeeds at the end of the file, with a smaller count, so a short read is told
  // apart from a failed one.
  DWORD read = 0;
  if (!ReadFile(file, buffer, size, &read, nullptr)) throw kvn::exceptions::error(last_error(), message, path);
  return read == size;
}

}  // namespace

os_version::os_version() {
  std::memset(&data_, 0, sizeof(data_));
  // RtlGetVersion takes the structure's size as input; the extended size makes it fill the service
  // pack and product type fields too.
  data_.version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
  auto rtl_get_version = reinterpret_cast<rtl_get_version_fn>(resolve(L"ntdll", "RtlGetVersion"));
  rtl_get_version(reinterpret_cast<OSVERSIONINFOW*>(&data_.version));
  // The shared architecture field is read only from version 10 build 22000 on. Build 19045 passes
  // AMD64 as a filler that native_platform_for ignores, while build 22631 passes the real value.
  data_.native_platform = native_platform_for(data_.version.dwMajorVersion, data_.version.dwBuildNumber,
                                              data_.version.dwMajorVersion >= 10 && data_.version.dwBuildNumber >= 22000
                                                  ? shared_native_processor_architecture()
                                                  : PROCESSOR_ARCHITECTURE_AMD64);
  data_.product = 0;
  if (data_.version.dwMajorVersion >= 6) {
    auto get_product_info = reinterpret_cast<get_product_info_fn>(resolve(L"kernel32", "GetProductInfo"));
    get_product_info(data_.version.dwMajorVersion, data_.version.dwMinorVersion, 0, 0, &data_.product);
  }
}

std::shared_ptr<os_version> os_version::instance() { return impl::os_version_holder.get(); }

platform native_platform_for(DWORD major, DWORD build, WORD processor_architecture) {
  // Both conditions must hold before the architecture counts: version 10 with build 22000 and
  // ARM64 gives arm64, but with build 21999 it gives x64.
  if (major < 10 || build < 22000) return platform::x64;
  switch (processor_architecture) {
    case PROCESSOR_ARCHITECTURE_INTEL: return platform::x86;
    case PROCESSOR_ARCHITECTURE_AMD64: return platform::x64;
    case PROCESSOR_ARCHITECTURE_IA64: return platform::ia64;
    case PROCESSOR_ARCHITECTURE_ARM: return platform::arm;
    case PROCESSOR_ARCHITECTURE_ARM64: return platform::arm64;
    default:
      throw kvn::exceptions::error(static_cast<int>(ERROR_UNSUPPORTED_TYPE),
                                   "Unable to convert processor architecture ({}) to platform enumeration!",
                                   static_cast<unsigned>(processor_architecture));
  }
}

platform machine_to_platform(std::uint16_t machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return platform::x86;
    case IMAGE_FILE_MACHINE_AMD64: return platform::x64;
    case IMAGE_FILE_MACHINE_IA64: return platform::ia64;
    case IMAGE_FILE_MACHINE_ARMNT: return platform::arm;
    case IMAGE_FILE_MACHINE_ARM64: return platform::arm64;
    default:
      throw kvn::exceptions::error(static_cast<int>(ERROR_UNSUPPORTED_TYPE),
                                   "Unable to convert image machine ({}) to platform enumeration!",
                                   static_cast<unsigned>(machine));
  }
}

std::wstring platform_name(platform value) {
  switch (value) {
    case platform::x86: return L"x86";
    case platform::x64: return L"x64";
    case platform::ia64: return L"ia64";
    case platform::arm: return L"arm";
    case platform::arm64: return L"arm64";
  }
  // Reached only by a value outside the enumeration, such as 0 cast to it.
  throw kvn::exceptions::error(-1, "Unable to translate platform name ({})!", value);
}

platform read_image_file_header(std::wstring_view path_view) {
  // The view need not end in a null character, which CreateFileW requires.
  const std::wstring path(path_view);
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw kvn::exceptions::error(last_error(), "Unable to open file '{}'!", path);
  // Closes the file on every way out, including the throws below. The error code is already stored
  // in the exception by then, so CloseHandle can't disturb it.
  struct closer {
    HANDLE handle;
    ~closer() { CloseHandle(handle); }
  } close{file};

  BYTE dos_header[64];
  const char* dos_message = "Unable to read DOS header of file '{}'!";
  // A short read is not rejected at once, because the native image check comes first and is told
  // that 0 bytes are available.
  const bool whole = read_exact(file, dos_header, sizeof(dos_header), dos_message, path);
  // The platform's own binaries are not PE images: the platform says which machine
  // their header would name.
  if (WORD native = kvn::platform::native_image_machine(dos_header, whole ? sizeof(dos_header) : 0))
    return machine_to_platform(native);
  if (!whole || dos_header[0] != 'M' || dos_header[1] != 'Z')
    throw kvn::exceptions::error(static_cast<int>(ERROR_BAD_EXE_FORMAT), dos_message, path);

  std::int32_t nt_offset;
  // The DOS header holds the NT header's offset in its last four bytes, 60 to 63. The copy avoids
  // a misaligned read from the byte array.
  std::memcpy(&nt_offset, dos_header + 60, sizeof(nt_offset));
  // INVALID_SET_FILE_POINTER alone does not prove failure, so the last error decides, and it must
  // be cleared first or an older error would count. A negative offset fails here; one past the end
  // succeeds and is caught by the short signature read.
  SetLastError(ERROR_SUCCESS);
  if (SetFilePointer(file, nt_offset, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS)
    throw kvn::exceptions::error(last_error(), "Unable to move to NT header of file '{}'!", path);

  const char* signature_message = "Unable to read NT signature of file '{}'!";
  BYTE signature[4];
  if (!read_exact(file, signature, sizeof(signature), signature_message, path) || signature[0] != 'P' ||
      signature[1] != 'E' || signature[2] != 0 || signature[3] != 0)
    throw kvn::exceptions::error(static_cast<int>(ERROR_BAD_EXE_FORMAT), signature_message, path);

  const char* header_message = "Unable to read NT file header of file '{}'!";
  BYTE file_header[20];
  if (!read_exact(file, file_header, sizeof(file_header), header_message, path))
    throw kvn::exceptions::error(static_cast<int>(ERROR_BAD_EXE_FORMAT), header_message, path);
  // The machine is the first field, stored low byte first: bytes 0x64 and 0x86 give 0x8664, which
  // maps to x64.
  return machine_to_platform(static_cast<std::uint16_t>(file_header[0] | (file_header[1] << 8)));
}

std::wstring get_environment_variable(std::wstring_view name_view) {
  constexpr DWORD buffer_size = 32768;
  const std::wstring name(name_view);
  std::vector<wchar_t> buffer(buffer_size);
  const DWORD result = GetEnvironmentVariableW(name.c_str(), buffer.data(), buffer_size);
  // On success the result is the length without the terminator. A value that doesn't fit returns
  // the size needed, which exceeds the buffer's. Zero covers both a missing and an empty variable,
  // so both throw.
  if (result == 0 || result > buffer_size)
    throw kvn::exceptions::error(last_error(), "Unable to retrieve environment variable '{}'!", name);
  return std::wstring(buffer.data(), result);
}

}  // namespace kvn::environment
