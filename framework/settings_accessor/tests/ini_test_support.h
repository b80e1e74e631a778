// Helpers of the INI accessor tests: files of the machine, the records a
// callback received, and waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/handle_wrappers.h"
#include "framework/core/text_conversion.h"
#include "framework/settings_accessor/accessor_base.h"
#include "framework/system/files.h"
#include "platform/base/errors.h"
#include "platform/files/file_locks.h"
#include "platform/files/files.h"

namespace kvn::settings_accessor::testing {

inline void write_text(const std::wstring& path, const std::string& text) {
  files::set_file_content(path, text.data(), text.size());
}

// Replaces the file's content under the exclusive byte-range lock, as the
// product's writers do, so that a reader never sees it half written.
inline void write_text_locked(const std::wstring& path, const std::string& text) {
  const file_handle_holder file = files::open_file_with_retry(path, FILE_READ_DATA | FILE_WRITE_DATA, OPEN_ALWAYS,
                                                              std::chrono::milliseconds(5000));
  OVERLAPPED overlapped{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0, &overlapped))
    throw exceptions::error(static_cast<int>(GetLastError()), "write_text_locked");
  files::set_file_content(file.get(), text.data(), text.size());
  UnlockFileEx(file.get(), 0, 0xFFFFFFFF, 0, &overlapped);
}

// The file's bytes; empty when it can't be read.
inline std::string read_text(const std::wstring& path) {
  try {
    const file_handle_holder file =
        files::open_file_with_retry(path, GENERIC_READ, OPEN_EXISTING, std::chrono::milliseconds(5000));
    const std::vector<std::uint8_t> bytes = files::get_file_content(file.get());
    return std::string(bytes.begin(), bytes.end());
  } catch (const exceptions::error&) {
    return {};
  }
}

inline bool file_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline std::uint64_t write_time(const std::wstring& path) {
  const file_handle_holder file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  FILETIME time{};
  GetFileTime(file.get(), nullptr, nullptr, &time);
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

inline void set_write_time(const std::wstring& path, std::uint64_t value) {
  const file_handle_holder file(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
  FILETIME time{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
  SetFileTime(file.get(), nullptr, nullptr, &time);
}

// The code and message of the kvn::exceptions::error that `f` throws; {0, ""}
// when it throws none.
template <typename F>
std::pair<int, std::string> error_of(F&& f) {
  try {
    f();
  } catch (const exceptions::error& e) {
    return {e.code(), e.what()};
  }
  return {0, {}};
}

struct record {
  ChangeType type;
  std::wstring section;
  std::wstring key;
  std::wstring text;  // the value as text; "<empty>" for an empty value
  friend bool operator==(const record&, const record&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const record& r) {
  static const char* names[] = {"Added", "Modified", "Removed"};
  return out << names[static_cast<int>(r.type)] << "(" << to_narrow(r.section) << ", " << to_narrow(r.key) << ", "
             << to_narrow(r.text) << ")";
}

// The records a change callback received, in order.
class recorder {
 public:
  ChangeCallback callback() {
    return [this](ChangeType type, std::wstring_view section, std::wstring_view key,
                  const settings_lite::Value& value) {
      std::wstring text = L"<empty>";
      if (!value.IsEmpty()) {
        try {
          text = value.ToWString();
        } catch (const exceptions::error&) {
          text = L"<not text>";
        }
      }
      const std::lock_guard guard(mutex_);
      records_.push_back({type, std::wstring(section), std::wstring(key), text});
      changed_.notify_all();
    };
  }
  // Waits up to `timeout` until at least `count` records came.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return records_.size() >= count; });
  }
  // Waits up to `timeout` until `done` holds for the records received so far.
  template <typename Pred>
  bool wait_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return done(records_); });
  }
  std::vector<record> take() {
    const std::lock_guard guard(mutex_);
    return std::exchange(records_, {});
  }
  std::size_t size() {
    const std::lock_guard guard(mutex_);
    return records_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<record> records_;
};

}  // namespace kvn::settings_accessor::testing
