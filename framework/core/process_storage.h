// The process-local storage: named, typed, pointer-sized values shared by every
// image of the process (the program and every module with its own copy of the
// framework). The block is found through a window class registered under a fixed
// GUID name with the main program's instance; its address is the class's window
// procedure. All its memory comes from the process heap through the main
// program's exported connectors (framework/core/connectors.h), so that memory
// allocated by one image can be freed by another.
//
// The stored type name is the runtime's type name of the value type; reading a
// name stored with another type throws std::bad_cast.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "platform/sync/sync_critical_section.h"
#include "platform/base/win_types.h"

namespace kvn::storage {

// Name of the window class whose window procedure holds the block's address.
inline constexpr const wchar_t* storage_class_name = L"{9C7565A2-47C2-4869-B388-8C7F9AD8E577}";

namespace detail {

// Memory of the storage: the connectors when the program exports them, HeapAlloc
// and HeapFree on the same heap otherwise.
void* allocate(HANDLE heap, SIZE_T bytes) noexcept;
void deallocate(HANDLE heap, void* block) noexcept;

// A narrow string in a heap buffer (length + 1 bytes, terminated); empty: no buffer.
struct heap_string {
  HANDLE heap;
  char* buffer;
  std::size_t length;

  // Frees the buffer; the string is empty afterwards.
  void reset() noexcept;
  // Replaces the content with a copy of `text`; false when out of memory (content unchanged).
  bool assign(std::string_view text) noexcept;
  std::string_view view() const noexcept { return buffer == nullptr ? std::string_view() : std::string_view(buffer, length); }

  // Copies a wide string into a connector-allocated buffer of length + 1 wide
  // characters (terminator included), on the heap of the settings copies;
  // std::bad_alloc when out of memory. Freed with free_wide.
  static wchar_t* copy_wide(std::wstring_view text);
  static void free_wide(wchar_t* text) noexcept;
};
static_assert(sizeof(heap_string) == 24);

}  // namespace detail

// A stored value: its 8-byte cell on the process heap and its type name.
struct entry_value {
  void** cell;
  detail::heap_string type_name;
};
static_assert(sizeof(entry_value) == 32);

struct tree_node {
  tree_node* parent;
  tree_node* left;
  tree_node* right;
  std::int64_t height;
  detail::heap_string name;
  entry_value value;
};
static_assert(sizeof(tree_node) == 88);

// The storage block, shared by every image of the process; never freed.
struct process_storage {
  CRITICAL_SECTION lock;
  HANDLE tree_heap;
  tree_node* root;
  std::size_t count;
  entry_value empty_entry;
};
static_assert(sizeof(CRITICAL_SECTION) == 40);
static_assert(sizeof(process_storage) == 96);

// The block, found or created once per process. Throws kvn::exceptions::error
// "Failed to get exiting process-local storage." or "Failed to create new
// process-local storage." with the system error, std::bad_alloc.
process_storage& get_process_storage();

// Holds the block's critical section for its scope.
class storage_lock {
 public:
  explicit storage_lock(process_storage& storage) noexcept : storage_(storage) { EnterCriticalSection(&storage_.lock); }
  ~storage_lock() { LeaveCriticalSection(&storage_.lock); }
  storage_lock(const storage_lock&) = delete;
  storage_lock& operator=(const storage_lock&) = delete;

 private:
  process_storage& storage_;
};

// The entry of `name` (the block's empty entry when absent), under the block's
// lock. std::bad_cast when it is stored with another non-empty type name.
const entry_value& find_entry(process_storage& storage, std::string_view name, std::string_view type_name);
// Stores `value` (whose cell and type name the tree takes over) under `name`,
// under the block's lock; returns the replaced entry value (cell null when the
// name is new), which the caller frees with free_entry_value. std::bad_alloc.
entry_value create_entry(process_storage& storage, std::string_view name, entry_value value);
void free_entry_value(entry_value& value) noexcept;

// Untyped forms of get_value / set_value.
void* get_raw(std::string_view name, const char* type_name);
void* set_raw(std::string_view name, const char* type_name, void* value);

// The value stored under `name` (null / zero when absent).
template <typename T>
T get_value(std::string_view name) {
  static_assert(sizeof(T) <= sizeof(void*) && std::is_trivially_copyable_v<T>, "storage values are pointer-sized");
  void* raw = get_raw(name, typeid(T).name());
  T result{};
  std::memcpy(&result, &raw, sizeof(T));
  return result;
}

// Stores `value` under `name` and returns the previous value (null / zero when
// there was none); the caller owns what the previous value points to.
template <typename T>
T set_value(std::string_view name, T value) {
  static_assert(sizeof(T) <= sizeof(void*) && std::is_trivially_copyable_v<T>, "storage values are pointer-sized");
  void* raw = nullptr;
  std::memcpy(&raw, &value, sizeof(T));
  void* previous = set_raw(name, typeid(T).name(), raw);
  T result{};
  std::memcpy(&result, &previous, sizeof(T));
  return result;
}

// A process-wide critical section shared through the entry `name`: the first
// caller creates and initialises it under the block's lock; it is never freed.
CRITICAL_SECTION* get_shared_critical_section(std::string_view name);

// Names of the settings configuration's entries.
inline constexpr std::string_view settings_config_lock_name = "kvn::settings::SettingsConfig::Lock";
inline constexpr std::string_view settings_store_path_ini_name = "kvn::settings::SettingsConfig::StorePathIni";
inline constexpr std::string_view settings_store_path_def_name = "kvn::settings::SettingsConfig::StorePathDef";

}  // namespace kvn::storage
