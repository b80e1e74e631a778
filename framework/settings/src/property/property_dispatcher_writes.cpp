// The dispatcher's writes and deletions: the checks of the location, then the
// product plug-in's remote store when the module has one, else the store server.
// Writes leave the property cache alone: the change resolution updates it when
// the store reports the change, and the store server's delete drops the entry.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/log/log.h"
#include "framework/settings/src/property/property_dispatcher.h"
#include "framework/settings/src/property/settings_module.h"
#include "framework/settings/src/rpc/remote_store.h"
#include "framework/settings/src/rpc/remote_store_holder.h"
#include "framework/settings_accessor/string_list.h"
#include "framework/settings_accessor/value.h"

namespace kvn::settings {
namespace {

using kvn::settings_lite::Value;

// Writes and deletes properties, and each operation reports an integer code. The overloads that
// take a PropertyPath look up the store file and pass a StoreLocation to the overload of the same
// value type; that one checks the location and hands two callbacks to RemoteFirst, one for the
// remote store and one for the store server. Exceptions from the checks, the path lookup and the
// local store go to the caller, except in WritePropertyBlob, which logs them and returns a code.
constexpr int kInvalidParameter = 87;

constexpr kvn::log::Location writes_where(int line) noexcept {
  return kvn::log::make_location("whitelabel", "B1E1B15D", line);
}

// The checks every write makes before it touches a store.
void CheckWriteLocation(const StoreLocation& location) {
  // The section tests throw before the obsolete path check runs, so a rejected location is not
  // also examined as obsolete.
  if (location.section.empty())
    throw kvn::exceptions::property_error(kInvalidParameter, "Property section cannot be empty");
  // A wildcard that is still in place names no real section; writing to it would create a section
  // with the placeholder's name.
  if (location.section == L"***TaskGUID***" || location.section == L"***ProviderINI***")
    throw kvn::exceptions::property_error(kInvalidParameter,
                                          "Property path should have its wildcards already substituted");
  CheckObsoletePath(location.path, writes_where(331), "WriteProperty invoked with obsolete path \"{}\"");
}

// The remote store's answer when the module has a remote store and it does not
// fail; otherwise the store server's.
template <typename Remote, typename Local>
std::int32_t RemoteFirst(SettingsModule& module, Remote&& remote, Local&& local) {
  // Only a thrown framework error moves the operation to the local store. A nonzero code that the
  // remote store returns is a completed answer and goes back to the caller, without a second
  // attempt.
  RemoteStoreHolder& holder = module.remoteStoreHolder;
  if (holder.IsAvailable()) {
    try {
      const std::uint32_t result = remote(holder.GetRemoteStore());
      // Runs only after the remote store has returned, so a remote store that throws leaves the
      // local one in place for the fallback.
      module.storeServer.TerminateStore();
      // The unsigned result keeps its bits in the signed return type: 87 stays 87, and 0xFFFFFFFF
      // comes back as -1.
      return static_cast<std::int32_t>(result);
    } catch (const kvn::exceptions::error&) {
      // The remote store failed: the local store takes the operation.
    }
  }
  return static_cast<std::int32_t>(local(module.storeServer));
}

// Makes no checks of its own, because its two callers have already made theirs with different
// messages. RemoteFirst calls the callbacks before it returns, so capturing location by reference
// is enough.
std::int32_t DeleteAt(SettingsModule& module, const StoreLocation& location) {
  return RemoteFirst(
      module, [&](RemoteStore& remote) { return remote.Delete(&location); },
      [&](PropertyStoreServer& server) { return server.Delete(location); });
}

}  // namespace

// The list overload ends up here as well, after joining its elements into one string.
std::int32_t PropertyDispatcher::WriteProperty(const StoreLocation& location, const std::wstring& value) {
  CheckWriteLocation(location);
  return RemoteFirst(
      *module, [&](RemoteStore& remote) { return remote.WriteString(&location, value); },
      [&](PropertyStoreServer& server) { return server.WriteValue(location, Value(value)); });
}

// A null value means deletion, while an empty string is written as an empty value.
std::int32_t PropertyDispatcher::WriteProperty(const StoreLocation& location, const wchar_t* value) {
  CheckWriteLocation(location);
  // Calls DeleteAt and not DeleteProperty, since the obsolete path check has already run above and
  // would otherwise run twice.
  if (value == nullptr) return DeleteAt(*module, location);
  // One copy serves both callbacks, because the local store may need the text after the remote
  // store has failed.
  const std::wstring text(value);
  return RemoteFirst(
      *module, [&](RemoteStore& remote) { return remote.WriteString(&location, text); },
      [&](PropertyStoreServer& server) { return server.WriteValue(location, Value(text)); });
}

// Kept apart from the 32-bit overload so that the remote store receives the matching call,
// WriteInt64 or WriteInt32, and the local Value is built from the same width.
std::int32_t PropertyDispatcher::WriteProperty(const StoreLocation& location, std::int64_t value) {
  CheckWriteLocation(location);
  return RemoteFirst(
      *module, [&](RemoteStore& remote) { return remote.WriteInt64(&location, value); },
      [&](PropertyStoreServer& server) { return server.WriteValue(location, Value(value)); });
}

std::int32_t PropertyDispatcher::WriteProperty(const StoreLocation& location, std::int32_t value) {
  CheckWriteLocation(location);
  return RemoteFirst(
      *module, [&](RemoteStore& remote) { return remote.WriteInt32(&location, value); },
      [&](PropertyStoreServer& server) { return server.WriteValue(location, Value(value)); });
}

std::int32_t PropertyDispatcher::WriteProperty(const StoreLocation& location, const std::vector<std::uint8_t>& value) {
  CheckWriteLocation(location);
  return RemoteFirst(
      *module, [&](RemoteStore& remote) { return remote.WriteBlob(&location, value); },
      [&](PropertyStoreServer& server) { return server.WriteValue(location, Value(value)); });
}

// Makes no check itself; the string overload checks the location. The store receives a single
// string and not a list.
std::int32_t PropertyDispatcher::WriteProperty(const StoreLocation& location, const std::vector<std::wstring>& value) {
  return WriteProperty(location, JoinStringList(value));
}

// Makes only the obsolete path check; the section and wildcard tests belong to the writes.
std::int32_t PropertyDispatcher::DeleteProperty(const StoreLocation& location) {
  CheckObsoletePath(location.path, writes_where(372), "DeleteProperty invoked with obsolete path \"{}\"");
  return DeleteAt(*module, location);
}

namespace {

// Takes the path as it is, without the conversion and the store type test that MakeStoreLocation
// applies to raw text.
StoreLocation LocationOfPath(KorvaneStorePaths& storePaths, const PropertyPath& path) {
  return StoreLocation(path, storePaths.GetStoreFilePath(path));
}

}  // namespace

std::int32_t PropertyDispatcher::WriteProperty(const PropertyPath& path, const std::wstring& value) {
  return WriteProperty(LocationOfPath(*storePaths, path), value);
}
// A null value passes through unchanged and so deletes the property here too.
std::int32_t PropertyDispatcher::WriteProperty(const PropertyPath& path, const wchar_t* value) {
  return WriteProperty(LocationOfPath(*storePaths, path), value);
}
std::int32_t PropertyDispatcher::WriteProperty(const PropertyPath& path, std::int64_t value) {
  return WriteProperty(LocationOfPath(*storePaths, path), value);
}
std::int32_t PropertyDispatcher::WriteProperty(const PropertyPath& path, std::int32_t value) {
  return WriteProperty(LocationOfPath(*storePaths, path), value);
}
std::int32_t PropertyDispatcher::WriteProperty(const PropertyPath& path, const std::vector<std::uint8_t>& value) {
  return WriteProperty(LocationOfPath(*storePaths, path), value);
}
std::int32_t PropertyDispatcher::WriteProperty(const PropertyPath& path, const std::vector<std::wstring>& value) {
  return WriteProperty(LocationOfPath(*storePaths, path), value);
}
std::int32_t PropertyDispatcher::DeleteProperty(const PropertyPath& path) {
  return DeleteProperty(LocationOfPath(*storePaths, path));
}

// Reports every std::exception as 87, whatever code the exception carried; the log entry is the
// only place where the cause can be seen. A code returned by WriteProperty itself is passed on as
// it is.
std::int32_t PropertyDispatcher::WritePropertyBlob(const wchar_t* path, const std::vector<std::uint8_t>& value) {
  try {
    // The test has to come before MakeStoreLocation, whose std::wstring parameter cannot be built
    // from a null pointer.
    if (path == nullptr) throw kvn::exceptions::property_error(kInvalidParameter, "nullptr may not be converted to PropertyPath");
    return WriteProperty(MakeStoreLocation(path), value);
  } catch (const std::exception& e) {
    kvn::log::log_exception(kvn::log::make_location("settings", "B1E1B15D", 356), e, L"Error setting property");
    return kInvalidParameter;
  }
}

}  // namespace kvn::settings
