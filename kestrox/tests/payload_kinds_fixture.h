// What the in-process tests of the dump, trace and custody payloads share: a fresh
// history, the log captured, files written with chosen times.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/log/log_module.h"
#include "framework/log/tests/sink_capture.h"
#include "framework/system/files.h"
#include "kestrox/globals.h"
#include "kestrox/status_file.h"
#include "platform/files/files.h"

namespace kvn::kestrox::testing {

inline constexpr std::int64_t tick_second = 10000000;
inline constexpr std::int64_t tick_minute = 60 * tick_second;
inline constexpr std::int64_t tick_hour = 60 * tick_minute;
inline constexpr std::int64_t tick_day = 24 * tick_hour;

inline std::string host_of(const std::wstring& windows_path) {
  // C:\a\b -> <machine>/drive_c/a/b
  std::string tail;
  for (std::size_t i = 3; i < windows_path.size(); ++i)
    tail += windows_path[i] == L'\\' ? '/' : static_cast<char>(windows_path[i]);
  return std::string(std::getenv("KVN_MACHINE")) + "/drive_c/" + tail;
}

inline void write_file(const std::wstring& path, const std::string& content = "d") {
  kvn::files::set_file_content(path, content.data(), content.size());
}

// Sets the creation and last-write times (100-ns ticks since 1970).
inline void set_times(const std::wstring& path, std::int64_t ticks) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const auto value = static_cast<std::uint64_t>(ticks + 116444736000000000);
  const FILETIME time{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
  EXPECT_TRUE(SetFileTime(file, &time, nullptr, &time));
  CloseHandle(file);
}

inline bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class PayloadKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& globals = Globals::Instance();
    globals.stateManager.history.clear();
    globals.stateManager.dailyCount = 0;
    globals.stateManager.statusFileDamaged = false;
    globals.product = 12;
    globals.version = "24.1.1.0";
    globals.keep = false;
    globals.force = false;
    globals.noRecurse = false;
    globals.paths.clear();
    globals.logPath = L"C:\\ProgramData\\KestroxTest";
    kvn::log::SetConsoleOutput(log_.get(), 0);
  }
  void TearDown() override {
    kvn::log::SetConsoleOutput(nullptr, 2);
    Globals::Instance().stateManager.modified = false;
  }
  bool logged(const std::string& text) const { return log_.text().find(text) != std::string::npos; }
  // Appends a history entry `age` ticks old.
  void record(std::int32_t type, const std::wstring& name, std::int64_t age, std::int32_t state) {
    Globals::Instance().stateManager.history[{type, name}].push_back({NowTicks() - age, state});
  }

  kvn::log::testing::captured_stream log_;
};

}  // namespace kvn::kestrox::testing
