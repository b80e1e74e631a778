// `kvn::settings::PropertyStoreServer`: the settings module's one gate to the
// physical stores. Every operation names its target by a `StoreLocation`; the
// server picks the store from the location's type (4: the INI accessor of the
// file; 1, 2, 3, 5, 6: the light settings layer, whose reads fall back to the
// defaults), turns failures into Win32-style codes and, while the module's
// store-access log is on, writes one debug line per operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/settings/src/store/settings_store_owner.h"
#include "framework/settings/src/store/store_location.h"
#include "framework/settings_accessor/property_path.h"
#include "framework/settings_accessor/stored_value.h"
#include "framework/settings_accessor/value.h"
#include "framework/tasklib/atomic_shared_ptr.h"
#include "framework/tasklib/task_ifc.h"

namespace kvn::settings {

class RemoteStoreHolder;

class PropertyStoreServer {
 public:
  explicit PropertyStoreServer(ISettingsStoreOwner* module);
  // Waits for the pending termination task, without a time limit.
  ~PropertyStoreServer();
  PropertyStoreServer(const PropertyStoreServer&) = delete;
  PropertyStoreServer& operator=(const PropertyStoreServer&) = delete;

  // The store's value (with its attribute byte; 1 marks a default); nothing when
  // the store and the defaults hold none. Throws what the store throws, and
  // property_error -1 "StoreServer: unknown store type, unable to pick an
  // implementation" for a type outside 1 to 6.
  std::optional<kvn::settings_accessor::StoredValue> ReadValue(const StoreLocation& location);
  // 0 found in the store, 3567 a default, 3 nothing. A list or empty value throws
  // code 1804.
  std::uint32_t ReadString(const StoreLocation& location, std::wstring& value);
  // ReadString, then on code 0 the quote rule.
  std::uint32_t ReadStringUnquoted(const StoreLocation& location, std::wstring& value);
  // ReadString into the buffer (quote rule on 0, a default kept as it is); a
  // code other than 0 and 3567 is returned with the buffer untouched. Then 87 for
  // a null buffer, 122 for capacity 0 or a text of `capacity` characters or more
  // (the truncated text is left terminated), else 0.
  std::uint32_t ReadStringToBuffer(const StoreLocation& location, wchar_t* buffer, std::size_t capacity);
  // An empty key deletes the whole section instead. The code of a caught
  // kvn::exceptions::error, else 0.
  std::uint32_t WriteValue(const StoreLocation& location, const kvn::settings_lite::Value& value);
  // A null text deletes.
  std::uint32_t WriteString(const StoreLocation& location, const wchar_t* value);
  // The value, or the whole section for an empty key; then the cached entry of
  // the path is dropped (not for the registry).
  std::uint32_t Delete(const StoreLocation& location);
  // The section's properties replace `paths` on success.
  std::uint32_t Enumerate(const StoreLocation& location, std::vector<PropertyPath>& paths);

  // Stops the change watching and the write notifications of the local stores
  // on a task of the global task processor, unless both are stopped already.
  void TerminateStore();
  // Waits, without a time limit, for the termination task when one was started.
  void WaitForTermination();

  // Through the plug-in's remote store when the holder has one, else locally.
  std::uint32_t WriteStringRemoteFirst(RemoteStoreHolder& holder, const StoreLocation& location,
                                       const wchar_t* value);
  std::uint32_t EnumerateRemoteFirst(RemoteStoreHolder& holder, const StoreLocation& location,
                                     std::vector<PropertyPath>& paths);
  // Whether the path's own store holds a value (a default does not count); the
  // text, unquoted, in `value`. Types outside 1 to 6 give false.
  bool ReadStringByLocation(const StoreLocation& location, std::wstring& value);

  // Refuses what another process may not name: an INI file (type 4) outside the
  // product's INI store folder and definition folder, and a registry store (type
  // 3) other than "LocalMachine" and "CurrentUser"; property_error 5 "Access to
  // the store location is denied". Every other location passes.
  void CheckForeignLocation(const StoreLocation& location);

 private:
  // The typed store reads of the dispatcher record their reads here.
  friend class PropertyDispatcher;
  void LogAccess(std::uint32_t result, const wchar_t* operation, const StoreLocation& location,
                 const kvn::settings_lite::Value* value) const;

  ISettingsStoreOwner* module_;
  kvn::tasklib::atomic_shared_ptr<kvn::tasklib::task_ifc> terminateTask_;
  // Set while a termination task is pending, so that one runs at a time.
  std::atomic<bool> terminating_{false};
};

// The quote rule of INI-like stores (types 1, 2, 4, 6): a text longer than 3
// characters whose first two and last two characters are the same single or
// double quote loses its first and last character. Other texts stay.
void ApplyQuoteRule(std::int32_t storeType, std::wstring& value);

// The value as the store-access log prints it: "Variant(" + the alternative's
// text + ")". With `hidden`, the alternative's name and its length instead of the
// content.
std::wstring FormatStoreValue(const kvn::settings_lite::Value& value, bool hidden);

// Whether a key name holds "Password", "Key", "Secret" or "Token" (any case):
// its values are not written to the store-access log.
bool IsSecretKeyName(std::wstring_view key);

}  // namespace kvn::settings
