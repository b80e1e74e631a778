// `kvn::settings::rpc::PropertyRpcConnector`: a flat interface of property
// operations with plain arguments (store type, physical path, section, key as
// NUL-terminated wide texts), through which the process that hosts the module
// carries property requests of other processes to the module's store server.
//
// The host's peers name any store they like, so the connector narrows what they
// can reach before a store is touched (`PropertyStoreServer::CheckForeignLocation`):
// an INI file named by its path (store type 4) only inside the product's INI
// store and definition folders, the registry (store type 3) only under the roots
// "LocalMachine" and "CurrentUser".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/settings_accessor/property_path.h"

namespace kvn::settings {
class PropertyStoreServer;
}  // namespace kvn::settings

namespace kvn::settings::rpc {

class IPropertyRpcConnector {
 public:
  virtual ~IPropertyRpcConnector() = default;
  virtual std::uint32_t ReadInt32(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                                  const wchar_t* key, std::int32_t* value) = 0;
  virtual std::uint32_t ReadInt64(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                                  const wchar_t* key, std::int64_t* value) = 0;
  virtual std::uint32_t ReadStringToBuffer(std::int32_t storeType, const wchar_t* physicalPath,
                                           const wchar_t* section, const wchar_t* key, wchar_t* buffer,
                                           std::size_t capacity) = 0;
  virtual std::uint32_t ReadString(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                                   const wchar_t* key, std::wstring& value) = 0;
  // A null value deletes the property.
  virtual std::uint32_t WriteString(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                                    const wchar_t* key, const wchar_t* value) = 0;
  virtual std::uint32_t WriteInt32(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                                   const wchar_t* key, std::int32_t value) = 0;
  virtual std::uint32_t WriteInt64(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                                   const wchar_t* key, std::int64_t value) = 0;
  virtual std::uint32_t Delete(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                               const wchar_t* key) = 0;
  virtual std::uint32_t Enumerate(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                                  std::vector<kvn::settings::PropertyPath>& paths) = 0;
  virtual std::uint32_t ReadBlob(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                                 const wchar_t* key, std::vector<std::uint8_t>& value) = 0;
  virtual std::uint32_t WriteBlob(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                                  const wchar_t* key, const std::vector<std::uint8_t>& value) = 0;
};

// Codes: 0 done, 3 not found, 3567 found as a default, 122 buffer too small,
// 87 a null output pointer, else the store server's code. Nothing is caught: a
// location that can't be built throws kvn::exceptions::property_error 87
// ("Invalid store specified", "PhysicalPath cannot be empty", "Illegal
// characters in path"), one that peers may not reach property_error 5.
class PropertyRpcConnector final : public IPropertyRpcConnector {
 public:
  // `server` is the module's (not owned).
  explicit PropertyRpcConnector(PropertyStoreServer* server);

  std::uint32_t ReadInt32(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                          const wchar_t* key, std::int32_t* value) override;
  std::uint32_t ReadInt64(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                          const wchar_t* key, std::int64_t* value) override;
  std::uint32_t ReadStringToBuffer(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                                   const wchar_t* key, wchar_t* buffer, std::size_t capacity) override;
  std::uint32_t ReadString(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                           const wchar_t* key, std::wstring& value) override;
  std::uint32_t WriteString(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                            const wchar_t* key, const wchar_t* value) override;
  std::uint32_t WriteInt32(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                           const wchar_t* key, std::int32_t value) override;
  std::uint32_t WriteInt64(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                           const wchar_t* key, std::int64_t value) override;
  std::uint32_t Delete(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                       const wchar_t* key) override;
  std::uint32_t Enumerate(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                          std::vector<kvn::settings::PropertyPath>& paths) override;
  std::uint32_t ReadBlob(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                         const wchar_t* key, std::vector<std::uint8_t>& value) override;
  std::uint32_t WriteBlob(std::int32_t storeType, const wchar_t* physicalPath, const wchar_t* section,
                          const wchar_t* key, const std::vector<std::uint8_t>& value) override;

 private:
  PropertyStoreServer* server_;  // not owned
};

}  // namespace kvn::settings::rpc
