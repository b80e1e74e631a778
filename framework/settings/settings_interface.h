// `kvn::settings::ISettingsModule`: the one interface through which every part of
// the program reads, writes and watches its configuration, and the integration
// mode that decides whether a process serves the settings or asks the service.
//
// Result codes are Win32 error numbers: 0 success, 3 not found, 10 not allowed in
// this integration mode, 13 invalid data, 87 invalid argument, 122 buffer too
// small, 183 an existing default was replaced, 1168 no such entry, 1804 a list or
// empty value read as text, 3567 the value found is a default, 4317 invalid
// property path; -1 for an unexpected exception.
//
// "location" arguments are three texts: the physical path of an INI file, the
// section and the key (store type 4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/module_exportable.h"
#include "framework/core/module_interface.h"
#include "framework/settings_accessor/property_path.h"
#include "framework/settings_accessor/settings_lite.h"
#include "framework/settings_accessor/store_paths.h"
#include "framework/settings_accessor/value.h"
#include "framework/tasklib/keep_registered.h"

namespace kvn::settings {

namespace rpc {
class IPropertyRpcConnector;
}  // namespace rpc
class ITaskProperties;

// The integration mode: a bit set.
enum class Mode : std::int32_t {
  None = 0,
  // Store reads and writes go straight to the local store server.
  LocalStores = 1,
  // Listen to the service's change events; with LocalStores clear, ask the service.
  Client = 2,
  // With LocalStores: answer the settings requests and broadcast changes.
  Server = 4,
  // Wide-path arguments pass the legacy rewrite; provider INI operations allowed.
  ProductIntegration = 8,
};

constexpr Mode operator|(Mode a, Mode b) noexcept {
  return static_cast<Mode>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}
constexpr Mode operator&(Mode a, Mode b) noexcept {
  return static_cast<Mode>(static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b));
}
constexpr std::int32_t ModeBits(Mode mode) noexcept { return static_cast<std::int32_t>(mode); }
constexpr bool HasMode(Mode mode, Mode bits) noexcept { return (ModeBits(mode) & ModeBits(bits)) != 0; }
// (mode & 3) == 3 or (mode & 5) == 5.
constexpr bool ModeHasCache(Mode mode) noexcept {
  return (ModeBits(mode) & 3) == 3 || (ModeBits(mode) & 5) == 5;
}
// (mode & 5) == 5.
constexpr bool ModeIsService(Mode mode) noexcept { return (ModeBits(mode) & 5) == 5; }
// (mode & 3) == 2.
constexpr bool ModeAsksService(Mode mode) noexcept { return (ModeBits(mode) & 3) == 2; }
// (mode & 0xB) == 0xA.
constexpr bool ModeIsClientIntegration(Mode mode) noexcept { return (ModeBits(mode) & 0xB) == 0xA; }

using PathChangedCallback = std::function<void(std::wstring)>;
using ValueChangedCallback =
    std::function<void(const PropertyPath& path, const kvn::settings_lite::Value& value)>;
using SchemeAccessorFactory = kvn::settings_lite::AccessorFactory;

// Not versioned. The operations keep this order.
class ISettingsModule : public virtual kvn::mi::IModule {
 public:
  // 0
  virtual void SetIntegrationMode(Mode mode) = 0;

  // 1-6: typed reads by path; the value holds the default on entry.
  virtual std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::vector<std::wstring>& value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::wstring& value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const PropertyPath& path, wchar_t* buffer, std::size_t capacity) = 0;
  virtual std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::int64_t& value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::int32_t& value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const PropertyPath& path, bool& value) = 0;
  // 7-12: the same by path text.
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* path, std::vector<std::wstring>& value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* path, std::wstring& value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* path, wchar_t* buffer, std::size_t capacity) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* path, std::int64_t& value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* path, std::int32_t& value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* path, bool& value) = 0;
  // 13-17: by location.
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                            std::vector<std::wstring>* value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                            const wchar_t* default_value, std::wstring* value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                            const wchar_t* default_value, wchar_t* buffer, std::size_t capacity) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                            std::int64_t default_value, std::int64_t* value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                            std::int32_t default_value, std::int32_t* value) = 0;
  // 18-25: value-returning reads (the default when the read fails). The scalar
  // defaults are taken by const reference so that an lvalue picks the reads above.
  virtual std::vector<std::wstring> GetPropertyOrDefault(const PropertyPath& path,
                                                         const std::vector<std::wstring>& default_value) = 0;
  virtual std::wstring GetPropertyOrDefault(const PropertyPath& path, const wchar_t* default_value) = 0;
  virtual std::int64_t GetPropertyOrDefault(const PropertyPath& path, const std::int64_t& default_value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const PropertyPath& path, const std::int32_t& default_value) = 0;
  virtual std::vector<std::wstring> GetPropertyOrDefault(const wchar_t* path,
                                                         const std::vector<std::wstring>& default_value) = 0;
  virtual std::wstring GetPropertyOrDefault(const wchar_t* path, const wchar_t* default_value) = 0;
  virtual std::int64_t GetPropertyOrDefault(const wchar_t* path, const std::int64_t& default_value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* path, const std::int32_t& default_value) = 0;
  // 26
  virtual bool IsPropertyMissing(const wchar_t* path) = 0;
  // 27-34
  virtual std::uint32_t SetDefault(const PropertyPath& path, const std::vector<std::wstring>& value) = 0;
  virtual std::uint32_t SetDefault(const PropertyPath& path, const std::wstring& value) = 0;
  virtual std::uint32_t SetDefault(const PropertyPath& path, std::int64_t value) = 0;
  virtual std::uint32_t SetDefault(const PropertyPath& path, std::int32_t value) = 0;
  virtual std::uint32_t SetDefault(const wchar_t* path, const std::vector<std::wstring>& value) = 0;
  virtual std::uint32_t SetDefault(const wchar_t* path, const std::wstring& value) = 0;
  virtual std::uint32_t SetDefault(const wchar_t* path, std::int64_t value) = 0;
  virtual std::uint32_t SetDefault(const wchar_t* path, std::int32_t value) = 0;
  // 35
  virtual std::uint32_t RemoveDefault(const wchar_t* path) = 0;
  // 36-47
  virtual std::int32_t WriteProperty(const PropertyPath& path, const std::vector<std::wstring>& value) = 0;
  virtual std::int32_t WriteProperty(const PropertyPath& path, const wchar_t* value) = 0;
  virtual std::int32_t WriteProperty(const PropertyPath& path, std::int64_t value) = 0;
  virtual std::int32_t WriteProperty(const PropertyPath& path, std::int32_t value) = 0;
  virtual std::int32_t WriteProperty(const wchar_t* path, const std::vector<std::wstring>& value) = 0;
  virtual std::int32_t WriteProperty(const wchar_t* path, const wchar_t* value) = 0;
  virtual std::int32_t WriteProperty(const wchar_t* path, std::int64_t value) = 0;
  virtual std::int32_t WriteProperty(const wchar_t* path, std::int32_t value) = 0;
  virtual std::int32_t WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                     const std::vector<std::wstring>& value) = 0;
  virtual std::int32_t WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                     const std::wstring& value) = 0;
  virtual std::int32_t WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                     std::int64_t value) = 0;
  virtual std::int32_t WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                     std::int32_t value) = 0;
  // 48-51
  virtual std::int32_t DeleteProperty(std::int32_t store_id, const wchar_t* section, const wchar_t* key) = 0;
  virtual std::int32_t DeleteProperty(const PropertyPath& path) = 0;
  virtual std::int32_t DeleteProperty(const wchar_t* path) = 0;
  virtual std::int32_t DeleteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key) = 0;
  // 52-55
  virtual std::int32_t GetProviderIniInt32(const wchar_t* provider, const wchar_t* path, std::int32_t* value) = 0;
  virtual std::int32_t GetProviderIniString(const wchar_t* provider, const wchar_t* path, wchar_t* buffer,
                                            std::size_t capacity) = 0;
  virtual std::int32_t SetProviderIniInt32(const wchar_t* provider, const wchar_t* path, std::int32_t value) = 0;
  virtual std::int32_t SetProviderIniString(const wchar_t* provider, const wchar_t* path, const wchar_t* value) = 0;
  // 56
  virtual std::int32_t EnumerateProperties(const PropertyPath& path, std::vector<PropertyPath>& paths) = 0;
  // 57
  virtual rpc::IPropertyRpcConnector& GetPropertyRpcConnector() = 0;
  // 58-62
  virtual void SetRpcMarshaling(bool on) = 0;
  virtual bool IsRpcMarshaling() = 0;
  virtual void ClearPropertyCache() = 0;
  virtual void StopPropertyCache() = 0;
  virtual void SetStoreAccessLogging(bool on) = 0;
  // 63-64
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterPropertyChanged(const PropertyPath& path,
                                                                                 PathChangedCallback callback) = 0;
  virtual std::shared_ptr<kvn::tasklib::keep_registered> RegisterPropertyChanged2(const PropertyPath& path,
                                                                                  ValueChangedCallback callback) = 0;
  // 65-67
  virtual IStorePaths& GetStorePaths() = 0;
  virtual ITaskProperties& GetTaskProperties() = 0;
  virtual void SetSchemeAccessorFactory(std::wstring_view scheme, SchemeAccessorFactory factory) = 0;
  // 68-72: bytes.
  virtual std::int32_t GetPropertyOrDefault(const PropertyPath& path, std::vector<std::uint8_t>& value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* path, std::vector<std::uint8_t>& value) = 0;
  virtual std::int32_t GetPropertyOrDefault(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                            std::vector<std::uint8_t>& value) = 0;
  virtual std::vector<std::uint8_t> GetPropertyOrDefault(const PropertyPath& path,
                                                         const std::vector<std::uint8_t>& default_value) = 0;
  virtual std::vector<std::uint8_t> GetPropertyOrDefault(const wchar_t* path,
                                                         const std::vector<std::uint8_t>& default_value) = 0;
  // 73-75
  virtual std::int32_t WriteProperty(const PropertyPath& path, const std::vector<std::uint8_t>& value) = 0;
  virtual std::int32_t WriteProperty(const wchar_t* path, const std::vector<std::uint8_t>& value) = 0;
  virtual std::int32_t WriteProperty(const wchar_t* physical_path, const wchar_t* section, const wchar_t* key,
                                     const std::vector<std::uint8_t>& value) = 0;
};

namespace detail {
// The module of this process, created on first use (longevity 201015).
std::shared_ptr<ISettingsModule> AcquireSettingsModule();
std::shared_ptr<kvn::mi::IModuleLifetime> GetModuleLifetimeObject();
struct PropertyLibraryDescriptor {
  static constexpr const char* library_name() noexcept { return "kvnProperty.dll"; }
  // The module is part of this program.
  static void load_library() {}
};
// Whether the host program exports "IsRunningInsideKorvaneService"; computed
// once per process.
bool IsInsideSettingsService();
}  // namespace detail

using SettingsModuleInterface = kvn::mi::ModuleInterface<ISettingsModule, &detail::AcquireSettingsModule,
                                                         &detail::GetModuleLifetimeObject,
                                                         detail::PropertyLibraryDescriptor>;

}  // namespace kvn::settings
