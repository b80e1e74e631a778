// The registry accessor: typed values in one registry key, its own change
// records, and the change detection started on demand.
#include "framework/settings_accessor/registry_accessor.h"

#include <algorithm>
#include <gsl/narrow>
#include <system_error>
#include <thread>
#include <utility>

#include "framework/core/exceptions.h"
#include "framework/log/log.h"
#include "platform/base/errors.h"

namespace kvn::settings_accessor {
namespace {

using settings_lite::Value;

// Keeps a 32-bit process on the 64-bit registry view, so that processes of either width work on
// the same keys.
constexpr REGSAM view_64 = KEY_WOW64_64KEY;
constexpr REGSAM read_access = KEY_READ | KEY_WOW64_64KEY;  // 0x20119
// Leaves out the right to enumerate sub-keys, which is why DeleteSection opens its own handles for
// listing.
constexpr REGSAM write_access =
    KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | READ_CONTROL | KEY_WOW64_64KEY;  // 0x20107

log::Location where(int line) noexcept { return log::make_location("reg_access", "9871AFE5", line); }
constexpr int write_failure_line = 268;

// The accessor whose change callback runs on this thread, if any.
thread_local const void* delivering_accessor = nullptr;
constexpr int watch_failure_line = 346;

// Sections use "/" between levels and the registry uses a backslash, so each section level becomes
// one sub-key level.
std::wstring sub_key_of(std::wstring_view section) {
  std::wstring path(section);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

// The type and stored bytes of a value as the registry keeps it (text in the
// in-process WCHAR form of the W functions).
struct registry_form {
  DWORD type = REG_NONE;
  std::vector<std::uint8_t> data;
};

// Copies the object's bytes in memory order, so it suits only plain integers and characters.
template <typename T>
void append_raw(std::vector<std::uint8_t>& out, const T& item) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&item);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// The terminator is part of the stored data: "ab" takes 3 characters of 2 bytes, 6 bytes in all.
void append_wide(std::vector<std::uint8_t>& out, std::wstring_view text) {
  for (wchar_t c : text) append_raw(out, c);
  append_raw(out, WCHAR{0});
}

// Only the bits and the width survive, not the exact source type: true is stored as DWORD 1, and
// the 32-bit integer -1 as DWORD 0xFFFFFFFF. Kinds without a registry form throw error 50.
registry_form to_registry(const Value& value) {
  registry_form form;
  switch (value.Index()) {
    case Value::kBool:
      form.type = REG_DWORD;
      append_raw(form.data, static_cast<DWORD>(std::get<bool>(value.Get()) ? 1 : 0));
      break;
    case Value::kInt32:
      form.type = REG_DWORD;
      append_raw(form.data, static_cast<DWORD>(std::get<std::int32_t>(value.Get())));
      break;
    case Value::kUInt32:
      form.type = REG_DWORD;
      append_raw(form.data, std::get<std::uint32_t>(value.Get()));
      break;
    case Value::kInt64:
      form.type = REG_QWORD;
      append_raw(form.data, static_cast<std::uint64_t>(std::get<std::int64_t>(value.Get())));
      break;
    case Value::kUInt64:
      form.type = REG_QWORD;
      append_raw(form.data, std::get<std::uint64_t>(value.Get()));
      break;
    case Value::kString:
      throw exceptions::error(50, "settings_lite cannot write ANSI strings to registry");
    case Value::kWString:
      form.type = REG_SZ;
      append_wide(form.data, std::get<std::wstring>(value.Get()));
      break;
    case Value::kWStringList: {
      form.type = REG_MULTI_SZ;
      const auto& list = std::get<std::vector<std::wstring>>(value.Get());
      for (const std::wstring& item : list) append_wide(form.data, item);
      // The list ends with an extra terminator after that of its last item: "a" and "b" take 2 + 2
      // + 1 characters, 10 bytes. An empty list is stored as no data at all.
      if (!list.empty()) append_raw(form.data, WCHAR{0});
      break;
    }
    case Value::kBlob:
      form.type = REG_BINARY;
      form.data = std::get<std::vector<std::uint8_t>>(value.Get());
      break;
    default:
      throw exceptions::error(50, "settings_lite cannot write std::monostate to registry");
  }
  return form;
}

}  // namespace

RegistryAccessor::watching_data::watching_data(const registry::key_path& key,
                                               registry_accessor_value_change_detection::records_callback callback)
    : detection_(std::make_unique<registry_accessor_value_change_detection>(key, std::move(callback))) {}

RegistryAccessor::watching_data::~watching_data() {
  if (!detection_->on_watch_thread()) return;  // the detection stops and joins the watch thread
  // The last reference went away on the watch thread itself (a change callback
  // that stopped the watch): that thread can't join itself, so another one
  // stops it once the callback has returned; nothing is delivered meanwhile.
  detection_->disable_delivery();
  try {
    std::thread([detection = std::move(detection_)]() mutable { detection.reset(); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the detection is left running, silent, rather than
    // joining the calling thread.
    (void)detection_.release();
  }
}

RegistryAccessor::RegistryAccessor(HKEY root, std::wstring key_path, std::int32_t access_flags)
    : AccessorBase(access_flags), root_(root), key_path_(std::move(key_path)) {
  std::replace(key_path_.begin(), key_path_.end(), L'/', L'\\');
  // The watch callback captures the gate, not the accessor. This back pointer tells a callback
  // that comes late whether the accessor still exists.
  gate_->accessor = this;
}

RegistryAccessor::~RegistryAccessor() {
  // Dropping the last reference stops the detection and joins its thread, unless this runs on that
  // very thread.
  watching_.exchange(nullptr).reset();
  {
    // A watch ended from its own callback is stopped by another thread, which
    // the line above does not wait for: wait here for the delivery that callback
    // belongs to (unless the accessor ends inside it), and let no later one in.
    std::unique_lock lock(gate_->lock);
    // A callback reads this pointer and raises the running count under the same lock. It therefore
    // either finds null and returns, or is already counted and waited for below. Waiting inside
    // the accessor's own delivery would never end, since that delivery can't finish before this
    // destructor does.
    gate_->accessor = nullptr;
    if (delivering_accessor != this) gate_->idle.wait(lock, [this] { return gate_->running == 0; });
  }
  // The handles go last, because a delivery that was still running may have been reading through
  // them.
  write_handle_.reset();
  read_handle_.reset();
}

// Takes the member by reference so that the shared pointer itself is copied under the lock. The
// copy keeps the key open for the caller even if another thread replaces the member meanwhile.
RegistryAccessor::shared_key RegistryAccessor::held(const shared_key& handle) {
  shared_key taken;
  {
    const std::lock_guard lock(handle_lock_);
    taken = handle;
  }
  if (handle_taken_hook_) handle_taken_hook_();
  return taken;
}

void RegistryAccessor::check_read_access() const {
  if ((AccessFlags() & kRead) == 0)
    throw exceptions::error(static_cast<int>(ERROR_ACCESS_DENIED),
                            L"Attempt to read registry key '{}' without read access", key_path_);
}

void RegistryAccessor::check_write_access() const {
  if ((AccessFlags() & kWrite) == 0)
    throw exceptions::error(static_cast<int>(ERROR_ACCESS_DENIED),
                            L"Attempt to write to registry key '{}' without write access", key_path_);
}

bool RegistryAccessor::EnsureReadKey() {
  // A handle stays open after its key is deleted but no longer works. Dropping it lets a key that
  // was created again under the same path be found.
  const std::lock_guard lock(handle_lock_);
  if (read_handle_ != nullptr && !registry::key_exists(registry::key_vessel(read_handle_->get())))
    read_handle_.reset();
  if (read_handle_ != nullptr) return true;
  HKEY opened = nullptr;
  // The status is examined inside the try block, where a missing key becomes the ordinary answer
  // false. Other errors go up to the caller, and the handle is stored only after the check has
  // passed.
  const LONG status = RegOpenKeyExW(root_, key_path_.c_str(), 0, read_access, &opened);
  try {
    const registry::key_path path(root_, key_path_, view_64);
    registry::throw_registry_error(status, {L"Cannot open registry key", &path, {}});
  } catch (const registry::exceptions::key_not_exists&) {
    return false;
  }
  read_handle_ = std::make_shared<const registry::key_handle>(opened, true);
  return true;
}

// Works like EnsureReadKey, except that a missing key is created instead of being reported.
void RegistryAccessor::EnsureWriteKey() {
  const std::lock_guard lock(handle_lock_);
  if (write_handle_ != nullptr && !registry::key_exists(registry::key_vessel(write_handle_->get())))
    write_handle_.reset();
  if (write_handle_ != nullptr) return;
  write_handle_ = std::make_shared<const registry::key_handle>(
      registry::create_key(registry::key_path(root_, key_path_, write_access, 0)), true);
}

void RegistryAccessor::EnsureWatching() {
  // A cheap test without the lock, as every read and write comes through here. A watch needs both
  // notification switches and a callback, and a store without a key path is not watched.
  if (!ExternalWatchEnabled() || !WriteNotificationsEnabled() || !HasChangeCallback() || key_path_.empty() ||
      watching_.is_set())
    return;
  const std::lock_guard lock(watch_lock_);
  // Checked again under the lock: a stop that ran meanwhile wins.
  if (!ExternalWatchEnabled() || !WriteNotificationsEnabled() || watching_.is_set()) return;
  try {
    // The watch starts under the lock, so StopExternalWatch either runs first and is seen by the
    // check above, or runs later and finds the watch to remove.
    watching_.store(std::make_shared<watching_data>(
        registry::key_path(root_, key_path_, view_64, 0), [gate = gate_](const Change::Records& records) {
          RegistryAccessor* accessor = nullptr;
          {
            const std::lock_guard lock(gate->lock);
            // The accessor has ended or is ending, so the records are dropped.
            if (gate->accessor == nullptr) return;
            accessor = gate->accessor;
            ++gate->running;
          }
          // Marks this thread as delivering for the accessor, which lets the destructor recognize
          // that it runs inside its own callback. The earlier mark is kept and put back, so nested
          // deliveries work.
          const void* outer = std::exchange(delivering_accessor, accessor);
          struct leave {
            delivery_gate& gate;
            const void* outer;
            ~leave() {
              // Runs on return and on an exception alike. It touches only the gate, because the
              // callback may have ended the accessor.
              delivering_accessor = outer;
              const std::lock_guard lock(gate.lock);
              --gate.running;
              gate.idle.notify_all();
            }
          } const left{*gate, outer};
          accessor->DeliverChanges(records);
        }));
  } catch (const exceptions::error& e) {
    // A failed start leaves the watch unset and does not disturb the read or write that asked for
    // it; the next such call tries again.
    log::LogExceptionText(log::GetLogger(), log::level::error, where(watch_failure_line), e,
                          log::FormatMessage("cannot watch registry key {}", key_path_));
  } catch (const std::system_error& e) {
    // The watch thread could not be started.
    log::LogExceptionText(log::GetLogger(), log::level::error, where(watch_failure_line), e,
                          log::FormatMessage("cannot watch registry key {}", key_path_));
  }
}

void RegistryAccessor::DeliverChanges(const Change::Records& records) {
  // The callback may have been removed since the watch started.
  if (!HasChangeCallback()) return;
  for (const Change::Record& record : records) NotifyChange(record);
}

void RegistryAccessor::write_failed(const registry::exceptions::registry_error& error, std::wstring_view sub_key,
                                    std::wstring_view name) {
  // Logs the first failure only. The flag is cleared by the next change that succeeds, so a
  // lasting fault does not fill the log with one line per write.
  if (!write_failure_logged_.exchange(true))
    log::WriteFormatted(log::level::error, where(write_failure_line), "failed to write to registry key {}\\{}\\{} ({})",
                        key_path_, sub_key, name, error.code());
  // Always leaves by this exception, so the catch blocks that call this method need no return of
  // their own. The code is that of the registry error.
  throw exceptions::error(error.code());
}

// Carries out one change. The registered records tell the detection which changes are the
// accessor's own, so they can be told apart from outside ones; the delivered records are what this
// accessor reports itself. The two differ when a write leaves the value as it was or when nobody
// wants notifications.
void RegistryAccessor::make_change(const Change::Records& registered, const Change::Records& delivered,
                                   const std::function<void()>& make) {
  // The local shared pointer keeps the detection alive during the change, even if another thread
  // stops the watch meanwhile.
  if (const std::shared_ptr<watching_data> data = watching_.load(); data != nullptr && !registered.empty())
    data->detection().register_own_changes(registered, make);
  else
    make();
  // Reached only when the change did not throw, so a failed change neither clears the flag nor
  // notifies anyone.
  write_failure_logged_.store(false);
  for (const Change::Record& record : delivered) NotifyChange(record);
}

std::optional<StoredValue> RegistryAccessor::Read(std::wstring_view section, std::wstring_view key) {
  check_read_access();
  if (!EnsureReadKey()) return std::nullopt;
  EnsureWatching();
  const std::wstring value_name(key);
  try {
    // Holds its own reference to the store key, because the path below uses the raw handle.
    const shared_key store = held(read_handle_);
    const registry::key_path path(store->get(), sub_key_of(section), view_64, 0);
    const registry::key_handle opened = registry::open_key(registry::key_vessel(path), KEY_QUERY_VALUE);
    DWORD type = REG_NONE;
    // Asks for the type alone, with neither buffer nor size, to choose the matching reader below.
    const LONG status = RegQueryValueExW(opened.get(), value_name.c_str(), nullptr, &type, nullptr, nullptr);
    registry::throw_registry_error(status, {L"Cannot query registry value type", &path, value_name});
    switch (type) {
      case REG_SZ:
        return StoredValue(Value(registry::get_string(registry::key_vessel(opened.get()), value_name)));
      case REG_BINARY: {
        registry::raw_bytes raw = registry::query_raw_value<registry::raw_bytes>(opened.get(), value_name);
        // The value may have been replaced since its type was queried, so the type that came with
        // the data is checked again.
        if (raw.type != REG_BINARY) throw registry::exceptions::bad_type_queried(value_name, REG_BINARY, raw.type);
        return StoredValue(Value(std::move(raw.data)));
      }
      case REG_DWORD:
        return StoredValue(Value(registry::read_dword_value(registry::value_ref(opened.get(), value_name))));
      case REG_MULTI_SZ:
        return StoredValue(Value(registry::read_multi_string_value(registry::value_ref(opened.get(), value_name))));
      case REG_QWORD:
        return StoredValue(Value(registry::read_qword_value(registry::value_ref(opened.get(), value_name))));
      default:
        // Types such as REG_EXPAND_SZ end here rather than being returned in a form that could not
        // be written back the same way.
        throw exceptions::error(50, L"settings_lite cannot read registry value '{}' of its type", value_name);
    }
  } catch (const registry::exceptions::key_not_exists&) {
    // A missing section is no error: like a missing store key, it reads as no value.
    return std::nullopt;
  }
}

void RegistryAccessor::Write(std::wstring_view section, std::wstring_view key, const StoredValue& value) {
  check_write_access();
  // Converted before any key is opened or created, so a value that can't be stored throws and
  // leaves the registry untouched.
  const registry_form form = to_registry(value.value);
  // Throws if the size does not fit 32 bits, where a plain cast would silently cut it.
  const DWORD size = gsl::narrow<DWORD>(form.data.size());
  const std::wstring sub_key = sub_key_of(section);
  try {
    EnsureWriteKey();
    EnsureWatching();
    const bool notify = notify_wanted();
    std::optional<StoredValue> previous;
    if (notify) {
      // The old value is needed only to choose the notification and must be read before it is
      // overwritten.
      try {
        previous = Read(section, key);
      } catch (const exceptions::error&) {
        // A store without read access, or an old value of an unsupported type, must not stop the
        // write. It counts as no earlier value, so the change is reported as Added.
        previous.reset();
      }
    }
    const shared_key store = held(write_handle_);
    const Change::Record record{ChangeType::Added, std::wstring(section), std::wstring(key), value};
    Change::Records delivered;
    const Value before = previous.has_value() ? previous->value : Value();
    // An equal value is still written, but not reported.
    if (notify && !(before == value.value)) {
      delivered.push_back(record);
      delivered.back().type = previous.has_value() && !previous->value.IsEmpty() ? ChangeType::Modified : ChangeType::Added;
    }
    // The write is registered even when nothing is delivered, because the watch may notice it all
    // the same.
    make_change({record}, delivered, [&] {
      registry::set_value(registry::key_vessel(registry::key_path(store->get(), sub_key, view_64, 0)), key,
                          form.data.empty() ? nullptr : form.data.data(), size, form.type);
    });
  } catch (const registry::exceptions::registry_error& e) {
    write_failed(e, sub_key, key);
  }
}

void RegistryAccessor::DeleteSection(std::wstring_view section) {
  check_write_access();
  const std::wstring sub_key = sub_key_of(section);
  // A section such as "" or "/" leaves nothing but backslashes and would name the store's own key,
  // whose deletion would take every section with it.
  if (sub_key.find_first_not_of(L'\\') == std::wstring::npos)
    throw exceptions::error(static_cast<int>(ERROR_INVALID_PARAMETER),
                            L"Refusing to delete the registry key '{}' of the store itself", key_path_);
  try {
    EnsureWriteKey();
    EnsureWatching();
    const shared_key store = held(write_handle_);
    const registry::key_path path(store->get(), sub_key, view_64, 0);
    Change::Records listed;
    // Listing opens each sub-key in turn, so it is done only when someone is to be told. Otherwise
    // the list stays empty, and make_change deletes without registering anything.
    if (notify_wanted()) {
      // Lists depth first, values before sub-keys; a missing section lists nothing.
      const auto list = [&listed](const auto& self, const registry::key_path& at, const std::wstring& name) -> void {
        // The lambda receives itself as its first argument, since it can't refer to itself by
        // name.
        const registry::key_handle opened =
            registry::open_key(registry::key_vessel(at), KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
        for (const registry::value_name_entry& value : registry::enum_value_names(registry::key_vessel(opened.get())))
          listed.push_back({ChangeType::Removed, name, value.first, StoredValue()});
        // Record names use "/" again: value "v" in sub-key "b" of section "a" is listed as section
        // "a/b", key "v".
        for (const std::wstring& child : registry::enum_subkeys(registry::key_vessel(opened.get())))
          self(self, registry::key_path(opened.get(), child, view_64, 0), name + L"/" + child);
      };
      try {
        list(list, path, std::wstring(section));
      } catch (const registry::exceptions::key_not_exists&) {
        // The same exception comes when a sub-key disappears halfway through, so a partial list is
        // dropped as a whole.
        listed.clear();
      }
    }
    // The list had to be complete before this point, as the names are gone once the key is
    // deleted.
    make_change(listed, listed, [&] { registry::delete_key(registry::key_vessel(path), true); });
  } catch (const registry::exceptions::registry_error& e) {
    write_failed(e, sub_key, {});
  }
}

void RegistryAccessor::DeleteValue(std::wstring_view section, std::wstring_view key) {
  check_write_access();
  const std::wstring sub_key = sub_key_of(section);
  try {
    EnsureWriteKey();
    EnsureWatching();
    const Change::Record record{ChangeType::Removed, std::wstring(section), std::wstring(key), StoredValue()};
    make_change({record}, notify_wanted() ? Change::Records{record} : Change::Records{}, [&] {
      // Caught inside the step rather than outside it, so that make_change carries on as after a
      // successful change when the key is already gone.
      try {
        const shared_key store = held(write_handle_);
        registry::delete_value(registry::key_vessel(registry::key_path(store->get(), sub_key, view_64, 0)), key);
      } catch (const registry::exceptions::key_not_exists&) {
        // Nothing to delete.
      }
    });
  } catch (const registry::exceptions::registry_error& e) {
    write_failed(e, sub_key, key);
  }
}

std::vector<std::wstring> RegistryAccessor::Enumerate(std::wstring_view section) {
  check_read_access();
  if (!EnsureReadKey()) return {};
  EnsureWatching();
  std::vector<std::wstring> names;
  try {
    const shared_key store = held(read_handle_);
    const registry::key_path path(store->get(), sub_key_of(section), view_64, 0);
    // Only the section's own value names are returned; sub-keys are not descended into.
    for (registry::value_name_entry& value : registry::enum_value_names(registry::key_vessel(path)))
      names.push_back(std::move(value.first));
  } catch (const registry::exceptions::key_not_exists&) {
    // Drops names gathered before the key disappeared, so the answer is never a partial list.
    names.clear();
  }
  return names;
}

void RegistryAccessor::StopExternalWatch() {
  // Declared outside the locked block so that the watch ends after the lock is released. Ending it
  // can join the watch thread, and a callback there may be waiting for this lock in
  // EnsureWatching.
  std::shared_ptr<watching_data> dropped;
  {
    const std::lock_guard lock(watch_lock_);
    // The watch and its switch change under one lock; otherwise EnsureWatching could find the
    // watch gone but still enabled, and start a new one.
    dropped = watching_.exchange(nullptr);
    AccessorBase::StopExternalWatch();
  }
  dropped.reset();
}

void RegistryAccessor::StopWriteNotifications() {
  AccessorBase::StopWriteNotifications();
  // EnsureWatching requires both switches, so a watch has no use once write notifications are off.
  StopExternalWatch();
}

}  // namespace kvn::settings_accessor
