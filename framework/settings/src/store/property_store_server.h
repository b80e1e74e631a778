// Placeholder of the store location and the property store server: the names
// and signatures the module and the dispatcher call. Replaced by the store
// server's own header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/settings_accessor/property_path.h"
#include "framework/settings_accessor/stored_value.h"
#include "framework/settings_accessor/value.h"

namespace kvn::settings {

class SettingsModule;
class RemoteStoreHolder;

struct StoreLocation {
  // From parts (store type, physical path, section, key); the embedded path stays empty.
  StoreLocation(std::int32_t type, std::wstring physical, std::wstring sec, std::wstring k)
      : storeType(type), physicalPath(std::move(physical)), section(std::move(sec)), key(std::move(k)) {}
  // From a property path and its physical store.
  StoreLocation(const PropertyPath& p, std::wstring&& physical)
      : storeType(p.Type()), physicalPath(std::move(physical)), section(p.Section()), key(p.Key()), path(p) {}
  PropertyPath GetPropertyPath() const { return path; }

  std::int32_t storeType = 0;
  std::wstring physicalPath;
  std::wstring section;
  std::wstring key;
  PropertyPath path;
};

class PropertyStoreServer {
 public:
  explicit PropertyStoreServer(SettingsModule* module) : module_(module) {}

  std::optional<kvn::settings_accessor::StoredValue> ReadValue(const StoreLocation&) { throw NotBuilt(); }
  std::uint32_t ReadString(const StoreLocation&, std::wstring&) { throw NotBuilt(); }
  std::uint32_t ReadStringUnquoted(const StoreLocation&, std::wstring&) { throw NotBuilt(); }
  std::uint32_t ReadStringToBuffer(const StoreLocation&, wchar_t*, std::size_t) { throw NotBuilt(); }
  std::uint32_t WriteValue(const StoreLocation&, const kvn::settings_lite::Value&) { throw NotBuilt(); }
  std::uint32_t WriteString(const StoreLocation&, const wchar_t*) { throw NotBuilt(); }
  std::uint32_t Delete(const StoreLocation&) { throw NotBuilt(); }
  std::uint32_t Enumerate(const StoreLocation&, std::vector<PropertyPath>&) { throw NotBuilt(); }
  void TerminateStore() {}
  std::uint32_t WriteStringRemoteFirst(RemoteStoreHolder&, const StoreLocation&, const wchar_t*) { throw NotBuilt(); }
  std::uint32_t EnumerateRemoteFirst(RemoteStoreHolder&, const StoreLocation&, std::vector<PropertyPath>&) {
    throw NotBuilt();
  }
  bool ReadStringByLocation(const StoreLocation&, std::wstring&) { throw NotBuilt(); }
  // The store-access log line of one operation ("read", "write", "delete",
  // "enumerate"); `value` may be null.
  void LogAccess(std::uint32_t, const char*, const StoreLocation&, const kvn::settings_accessor::StoredValue*) {}
  // Waits for the pending termination task.
  void WaitForTermination() {}

 private:
  static kvn::exceptions::error NotBuilt() { return kvn::exceptions::error(50, "store server not available"); }
  SettingsModule* module_;
};

}  // namespace kvn::settings
