// How the registry code names a key: an open handle (`key_handle`), a root with
// a sub-key path and the access and option bits added to every request made
// through it (`key_path`), or either of the two (`key_vessel`); keys opened with
// a fixed access, named values of an open key and listings held with their key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/system/arena_wstring.h"
#include "platform/base/win_types.h"
#include "platform/registry/registry.h"

namespace kvn::registry {

// Sub-key paths up to 255 characters and value names up to 63 characters stay
// inside their objects.
using path_wstring = arena_wstring<256>;
using name_wstring = arena_wstring<64>;

// Closes an owned registry handle; a failing RegCloseKey only sets the thread's
// last error. Never throws.
void close_key(HKEY key) noexcept;

// An open key, closed on destruction and reset only when owned.
class key_handle {
 public:
  key_handle() noexcept = default;
  key_handle(HKEY handle, bool owned) noexcept : handle_(handle), owned_(owned) {}
  key_handle(key_handle&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)), owned_(std::exchange(other.owned_, false)) {}
  key_handle& operator=(key_handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  key_handle(const key_handle&) = delete;
  key_handle& operator=(const key_handle&) = delete;
  ~key_handle() { reset(); }

  HKEY get() const noexcept { return handle_; }
  bool owned() const noexcept { return owned_; }
  // Gives up the handle without closing it.
  HKEY release() noexcept {
    owned_ = false;
    return std::exchange(handle_, nullptr);
  }
  // Closes an owned handle (see close_key) and forgets it.
  void reset() noexcept;

 private:
  HKEY handle_ = nullptr;
  bool owned_ = false;
};

// A root key (predefined or opened) and a sub-key path below it.
class key_path {
 public:
  key_path() noexcept = default;
  key_path(HKEY root, std::wstring_view sub_key, REGSAM access = 0, DWORD options = 0)
      : root(root), sub_key(sub_key), access(access), options(options) {}
  key_path(const key_path&) = default;
  key_path& operator=(const key_path&) = default;
  // The moved-from path keeps its root and flags with an empty sub-key.
  key_path(key_path&& other) noexcept
      : root(other.root), sub_key(std::move(other.sub_key)), access(other.access), options(other.options) {}
  key_path& operator=(key_path&& other) noexcept {
    root = other.root;
    sub_key = std::move(other.sub_key);
    access = other.access;
    options = other.options;
    return *this;
  }

  void clear_path() noexcept { sub_key.clear(); }

  HKEY root = nullptr;
  path_wstring sub_key;
  // Added to every access request made through this path (normally the view).
  REGSAM access = 0;
  // The options of RegOpenKeyExW and RegCreateKeyExW.
  DWORD options = 0;
};

// A key already open (alternative 0) or a path (alternative 1). Operations on a
// vessel left valueless by a failed assignment throw std::bad_variant_access.
class key_vessel : public std::variant<key_handle, key_path> {
 public:
  using variant::variant;
  // A key the caller holds; the vessel does not close it.
  explicit key_vessel(HKEY handle) : variant(std::in_place_index<0>, handle, false) {}
  key_vessel(HKEY root, std::wstring_view sub_key, REGSAM access = 0, DWORD options = 0)
      : variant(std::in_place_index<1>, root, sub_key, access, options) {}

  // Closes an owned handle or frees the path, leaving an empty not-owned handle.
  void reset() noexcept { emplace<0>(); }

  // The path of alternative 1, null for a handle; throws std::bad_variant_access
  // when valueless.
  const key_path* path() const {
    if (valueless_by_exception()) throw std::bad_variant_access();
    return std::get_if<1>(this);
  }
};

// Opens `vessel` with `access`: see registry.h.
key_handle open_key(const key_vessel& vessel, REGSAM access);

// A key opened with a fixed access from a path taken over.
template <REGSAM Access>
class key {
 public:
  // Opens the path with Access plus the path's own access bits, then empties
  // the source path's sub-key. Throws the registry errors of open_key.
  explicit key(key_path&& path) : handle_(open_key(key_vessel(std::in_place_index<1>, path), Access)) {
    path.clear_path();
  }
  HKEY get() const noexcept { return handle_.get(); }

 private:
  key_handle handle_;
};

using query_key = key<KEY_QUERY_VALUE>;
using watch_key = key<KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY>;

// A named value of a key the caller holds (not owned).
struct value_ref {
  value_ref(HKEY key_handle_value, std::wstring_view value_name) : key(key_handle_value, false), name(value_name) {}
  key_handle key;
  name_wstring name;
};

using value_name_entry = std::pair<std::wstring, DWORD>;

// Lists read from a key, held with that key so that entries can be opened
// relative to it; the key is closed only when owned.
struct subkey_listing {
  std::vector<std::wstring> names;
  key_handle key;
};
struct value_listing {
  std::vector<value_name_entry> values;
  key_handle key;
};

}  // namespace kvn::registry
