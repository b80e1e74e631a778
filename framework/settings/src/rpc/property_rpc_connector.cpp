/*
 * Carries out property operations given as plain arguments by turning them into a StoreLocation,
 * having the store server check it and then calling the server with it. Integer and blob reads go
 * through one shared helper that converts the stored value and turns the framework's exceptions
 * into codes; the remaining operations return the server's own code. Building and checking the
 * location happens outside that helper, so its exceptions reach the caller. The connector's only
 * state is the server pointer, which must be non-null and outlive it.
 */
#include "framework/settings/src/rpc/property_rpc_connector.h"

#include <optional>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/settings/src/store/property_store_server.h"

namespace kvn::settings::rpc {
namespace {

// A std::wstring must not be constructed from a null pointer, so null becomes empty here. As a
// result, a null argument and an empty one name the same location.
std::wstring Text(const wchar_t* text) { return text != nullptr ? std::wstring(text) : std::wstring(); }

// The location of a peer's arguments, refused when the peer may not reach it.
StoreLocation MakeLocation(PropertyStoreServer& server, std::int32_t storeType, const wchar_t* physicalPath,
                           const wchar_t* section, const wchar_t* key) {
  StoreLocation location(storeType, Text(physicalPath), Text(section), Text(key));
  // Nothing is returned by this check that the code looks at: a refusal shows only as an
  // exception. Each operation obtains its location from this function, so the check comes before
  // the operation's call on the store; a new operation should do the same.
  server.CheckForeignLocation(location);
  return location;
}

// The store server's read of `location` converted by `convert`, as the module's
// store reads do it: 0 found, 3567 found as a default, 3 nothing stored, the
// code of a kvn::exceptions::error raised on the way.
template <typename T, typename Convert>
std::uint32_t ReadConverted(PropertyStoreServer& server, const StoreLocation& location, T& value,
                            Convert convert) {
  // Reading and converting are both inside the try, so a value that can't be converted ends as a
  // code too. Exceptions of types not derived from kvn::exceptions::error still pass through.
  try {
    std::optional<kvn::settings_accessor::StoredValue> stored = server.ReadValue(location);
    if (!stored) return 3;
    // The assignment happens only after the conversion has succeeded. When nothing is stored, or
    // the read or conversion throws, the caller's variable keeps its earlier contents.
    value = convert(stored->value);
    // Any non-zero attribute marks the value as a default. A stored 42 with attribute 1 sets value
    // to 42 and returns 3567, so callers must not take every non-zero code to mean that no value
    // was delivered.
    return stored->attribute != 0 ? 3567u : 0u;
  } catch (const kvn::exceptions::error& e) {
    // The cast makes a negative code a large unsigned one: -1 would be returned as 4294967295.
    return static_cast<std::uint32_t>(e.code());
  }
}

}  // namespace

PropertyRpcConnector::PropertyRpcConnector(PropertyStoreServer* server) : server_(server) {}

std::uint32_t PropertyRpcConnector::ReadInt32(std::int32_t storeType, const wchar_t* physicalPath,
                                              const wchar_t* section, const wchar_t* key, std::int32_t* value) {
  // The pointer is tested before the location is built, so a null output gives 87 even when the
  // location would have thrown. It also has to precede the dereference in the call below.
  if (value == nullptr) return 87;
  StoreLocation location = MakeLocation(*server_, storeType, physicalPath, section, key);
  return ReadConverted(*server_, location, *value, [](const kvn::settings_lite::Value& v) { return v.ToInt32(); });
}

std::uint32_t PropertyRpcConnector::ReadInt64(std::int32_t storeType, const wchar_t* physicalPath,
                                              const wchar_t* section, const wchar_t* key, std::int64_t* value) {
  if (value == nullptr) return 87;
  StoreLocation location = MakeLocation(*server_, storeType, physicalPath, section, key);
  return ReadConverted(*server_, location, *value, [](const kvn::settings_lite::Value& v) { return v.ToInt64(); });
}

std::uint32_t PropertyRpcConnector::ReadStringToBuffer(std::int32_t storeType, const wchar_t* physicalPath,
                                                       const wchar_t* section, const wchar_t* key, wchar_t* buffer,
                                                       std::size_t capacity) {
  if (buffer == nullptr) return 87;
  StoreLocation location = MakeLocation(*server_, storeType, physicalPath, section, key);
  return server_->ReadStringToBuffer(location, buffer, capacity);
}

std::uint32_t PropertyRpcConnector::ReadString(std::int32_t storeType, const wchar_t* physicalPath,
                                               const wchar_t* section, const wchar_t* key, std::wstring& value) {
  StoreLocation location = MakeLocation(*server_, storeType, physicalPath, section, key);
  // The output is a reference, so there is no null test as in the buffer variant, and the text
  // comes from the server's unquoted read.
  return server_->ReadStringUnquoted(location, value);
}

std::uint32_t PropertyRpcConnector::WriteString(std::int32_t storeType, const wchar_t* physicalPath,
                                                const wchar_t* section, const wchar_t* key, const wchar_t* value) {
  StoreLocation location = MakeLocation(*server_, storeType, physicalPath, section, key);
  // The value isn't passed through Text: a null must stay distinct from an empty string, because
  // null asks for deletion.
  return server_->WriteString(location, value);
}

std::uint32_t PropertyRpcConnector::WriteInt32(std::int32_t storeType, const wchar_t* physicalPath,
                                               const wchar_t* section, const wchar_t* key, std::int32_t value) {
  StoreLocation location = MakeLocation(*server_, storeType, physicalPath, section, key);
  // Value is constructed from the 32-bit argument directly, so its type is chosen by the overload
  // for that width and not widened on the way.
  return server_->WriteValue(location, kvn::settings_lite::Value(value));
}

std::uint32_t PropertyRpcConnector::WriteInt64(std::int32_t storeType, const wchar_t* physicalPath,
                                               const wchar_t* section, const wchar_t* key, std::int64_t value) {
  StoreLocation location = MakeLocation(*server_, storeType, physicalPath, section, key);
  return server_->WriteValue(location, kvn::settings_lite::Value(value));
}

std::uint32_t PropertyRpcConnector::Delete(std::int32_t storeType, const wchar_t* physicalPath,
                                           const wchar_t* section, const wchar_t* key) {
  StoreLocation location = MakeLocation(*server_, storeType, physicalPath, section, key);
  return server_->Delete(location);
}

std::uint32_t PropertyRpcConnector::Enumerate(std::int32_t storeType, const wchar_t* physicalPath,
                                              const wchar_t* section,
                                              std::vector<kvn::settings::PropertyPath>& paths) {
  // Enumeration has no key argument; the null given here becomes an empty key, so the location
  // names the section alone.
  StoreLocation location = MakeLocation(*server_, storeType, physicalPath, section, nullptr);
  return server_->Enumerate(location, paths);
}

std::uint32_t PropertyRpcConnector::ReadBlob(std::int32_t storeType, const wchar_t* physicalPath,
                                             const wchar_t* section, const wchar_t* key,
                                             std::vector<std::uint8_t>& value) {
  StoreLocation location = MakeLocation(*server_, storeType, physicalPath, section, key);
  // Blob reads share the integer reads' codes, including 3567 with the bytes filled in and 3 with
  // the vector left as it was.
  return ReadConverted(*server_, location, value, [](const kvn::settings_lite::Value& v) { return v.ToBlob(); });
}

std::uint32_t PropertyRpcConnector::WriteBlob(std::int32_t storeType, const wchar_t* physicalPath,
                                              const wchar_t* section, const wchar_t* key,
                                              const std::vector<std::uint8_t>& value) {
  StoreLocation location = MakeLocation(*server_, storeType, physicalPath, section, key);
  // The bytes are wrapped in a Value and take the same server call as the integers, while text has
  // its own call.
  return server_->WriteValue(location, kvn::settings_lite::Value(value));
}

}  // namespace kvn::settings::rpc
