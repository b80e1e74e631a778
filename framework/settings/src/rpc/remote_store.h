// `kvn::settings::RemoteStore`: the store that a product plug-in may supply in
// place of the module's own stores. The module hands it store reads, writes,
// deletions and enumerations (through `RemoteStoreHolder`); every operation
// gets the store location and answers a code of the store server's kinds
// (0 found or done, 3 not found, 3567 found as a default, else an error code).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/settings_accessor/property_path.h"

namespace kvn::settings {

struct StoreLocation;

class RemoteStore {
 public:
  virtual ~RemoteStore() = default;
  virtual std::uint32_t Delete(const StoreLocation* location) = 0;
  virtual std::uint32_t ReadBlob(const StoreLocation* location, std::vector<std::uint8_t>* value) = 0;
  // Keeps its place in the operation order; the module never calls it.
  virtual std::uint32_t Reserved(const StoreLocation* location) = 0;
  virtual std::uint32_t ReadString(const StoreLocation* location, std::wstring* value) = 0;
  virtual std::uint32_t ReadInt64(const StoreLocation* location, std::int64_t* value) = 0;
  virtual std::uint32_t ReadInt32(const StoreLocation* location, std::int32_t* value) = 0;
  virtual std::uint32_t WriteBlob(const StoreLocation* location, const std::vector<std::uint8_t>& value) = 0;
  virtual std::uint32_t WriteString(const StoreLocation* location, const std::wstring& value) = 0;
  virtual std::uint32_t WriteInt64(const StoreLocation* location, std::int64_t value) = 0;
  virtual std::uint32_t WriteInt32(const StoreLocation* location, std::int32_t value) = 0;
  virtual std::uint32_t Enumerate(const StoreLocation* location, std::vector<PropertyPath>* paths) = 0;
};

}  // namespace kvn::settings
