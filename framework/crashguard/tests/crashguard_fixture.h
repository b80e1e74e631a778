// Test helpers of the crash guard: a dump folder in the test machine, a stand-in
// dumper program that records its arguments, settings without a settings module,
// and a capture of the log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/crashguard/crash_settings.h"
#include "framework/crashguard/crashguard_module.h"
#include "framework/log/log_module.h"
#include "framework/log/tests/sink_capture.h"
#include "platform/base/errors.h"
#include "platform/base/path_mapper.h"
#include "platform/files/files.h"
#include "platform/files/find.h"
#include "platform/tests/machine_programs.h"

namespace kvn::crashguard::testing {

inline const std::wstring dump_directory = L"C:\\ProgramData\\Dumps";
inline const std::wstring dumper_directory = L"C:\\Program Files\\Product";
inline const std::wstring dumper_path = dumper_directory + L"\\Dumpwright.exe";

// Settings as if no store held any value (the version type then is "Release").
class no_settings final : public crash_settings_reader {
 public:
  std::optional<std::int32_t> ReadInt(const wchar_t*) override { return std::nullopt; }
  bool IsMissing(const wchar_t*) override { return true; }
  std::wstring ReadString(const wchar_t* path, const wchar_t* fallback) override {
    return std::wstring(path) == L"rador://config/Common/VersionType" && !version_type.empty() ? version_type
                                                                                                : fallback;
  }
  std::wstring version_type;
};

inline std::string host_of(const std::wstring& path) {
  kvn::platform::mapped_path mapped;
  EXPECT_EQ(kvn::platform::path_mapper::current().map(path, mapped), ERROR_SUCCESS);
  return mapped.host;
}

inline std::string read_host_file(const std::string& host) {
  std::ifstream in(host, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A dumper program that writes its arguments (NUL-separated) to args.bin beside
// itself, runs `extra` and exits with `exit_code`.
inline void place_dumper(int exit_code, const std::string& extra = {}) {
  const std::string host = kvn::platform::tests::prepare_host_path(dumper_path);
  const std::string args = host_of(dumper_directory + L"\\args.bin");
  std::FILE* file = std::fopen(host.c_str(), "w");
  ASSERT_NE(file, nullptr);
  const std::string body = "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + args + "'\n" + extra + "\nexit " +
                           std::to_string(exit_code) + "\n";
  std::fputs(body.c_str(), file);
  std::fclose(file);
  ::chmod(host.c_str(), 0755);
}

// The arguments of the dumper's last run (without the program), empty when it did not run.
inline std::vector<std::wstring> dumper_arguments() {
  const std::string all = read_host_file(host_of(dumper_directory + L"\\args.bin"));
  std::vector<std::wstring> result;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    const std::string piece = all.substr(start, end - start);
    result.push_back(std::wstring(piece.begin(), piece.end()));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

inline void forget_dumper_arguments() { std::remove(host_of(dumper_directory + L"\\args.bin").c_str()); }

// The files of the dump folder.
inline std::vector<std::wstring> dump_files() {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW((dump_directory + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

// A fresh dump folder, settings without a module, the global module, the log on a captured stream.
class crash_guard_test : public ::testing::Test {
 protected:
  void SetUp() override {
    kvn::platform::tests::prepare_host_path(dump_directory + L"\\x");
    CreateDirectoryW(dump_directory.c_str(), nullptr);
    set_crash_settings_for_testing(&settings_);
    kvn::log::SetConsoleOutput(log_.get(), 0);
  }
  void TearDown() override {
    kvn::log::SetConsoleOutput(nullptr, 0);
    set_crash_settings_for_testing(nullptr);
  }
  CrashGuardModule& module() { return *GlobalModuleHolder::Module(); }
  bool logged(const std::string& text) const { return log_.text().find(text) != std::string::npos; }

  no_settings settings_;
  kvn::log::testing::captured_stream log_;
};

}  // namespace kvn::crashguard::testing
