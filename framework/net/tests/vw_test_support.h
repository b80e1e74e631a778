// Test helpers of the submit-backend client: settings given by the test, a
// machine whose hardware facts are empty, and the installation's setup file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "framework/instkit/tests/identity_override.h"
#include "framework/net/vw_settings.h"
#include "platform/base/machine.h"
#include "platform/system/hardware_facts.h"

namespace kvn::vw_tests {

// Settings answered from a map; a path that is missing reads with code 2 (and
// the fallback for string reads).
class fake_settings final : public vw::detail::settings_reader {
 public:
  fake_settings() { vw::detail::set_settings_reader_for_testing(this); }
  ~fake_settings() override { vw::detail::set_settings_reader_for_testing(nullptr); }
  fake_settings(const fake_settings&) = delete;
  fake_settings& operator=(const fake_settings&) = delete;

  bool available = true;
  std::map<std::wstring, std::wstring> values;
  std::map<std::wstring, std::int32_t> failures;  // read codes other than 0

  bool Load() override { return available; }
  std::wstring ReadString(const std::wstring& path, const std::wstring& fallback) override {
    const auto it = values.find(path);
    return it == values.end() ? fallback : it->second;
  }
  std::int32_t ReadIntoBuffer(const std::wstring& path, wchar_t* buffer) override {
    if (const auto f = failures.find(path); f != failures.end()) return f->second;
    const auto it = values.find(path);
    if (it == values.end()) return 2;
    const std::wstring text = it->second.substr(0, vw::detail::setting_buffer_chars - 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = L'\0';
    return 0;
  }
};

// The hardware identifier reads only the facts the test gives the machine.
class empty_hardware_facts {
 public:
  empty_hardware_facts() {
    platform::set_host_facts_root_for_testing(platform::machine::current().folder("empty_host"));
  }
  ~empty_hardware_facts() { platform::set_host_facts_root_for_testing(std::nullopt); }
};

// Installs the default product's setup file with a GUID and an edition.
inline void install_product(const std::string& guid, int edition) {
  using namespace instkit_tests;
  const wchar_t* const key = L"SOFTWARE\\Ostrel\\Antivirus";
  set_string(HKEY_LOCAL_MACHINE, key, L"ProgramFolder", L"C:\\Prog", KEY_WOW64_32KEY);
  set_string(HKEY_LOCAL_MACHINE, key, L"DataFolder", L"C:\\Data", KEY_WOW64_32KEY);
  set_string(HKEY_LOCAL_MACHINE, key, L"SetupFolder", L"C:\\Setup", KEY_WOW64_32KEY);
  write_text_file(L"C:\\Setup\\setup.ini", "[Common]\nGUID=" + guid + "\nEdition=" + std::to_string(edition) +
                                               "\nProductId=ostrel-av\n"
                                               "[parts.program.current]\nname=Program\nversion=1500\n[parts.program.groups]\nmain=1\n");
}

inline void set_running_version(std::uint32_t version) {
  instkit_tests::set_dword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ostrel\\Antivirus\\Volatile", L"RunningVersion", version);
}

}  // namespace kvn::vw_tests
