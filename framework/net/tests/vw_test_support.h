// Test helpers of the submit-backend client: settings given by the test, a
// machine whose hardware facts are empty, and the installation's setup file.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>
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

// One gzip member of `content` named `name` (no name when empty), as the packer
// sends bodies.
inline std::string gzip(const std::string& content, const std::string& name = {}) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header header{};
  std::string name_copy = name;
  if (!name.empty()) {
    header.name = reinterpret_cast<Bytef*>(name_copy.data());
    deflateSetHeader(&stream, &header);
  }
  std::string out(deflateBound(&stream, content.size()) + 64 + name.size(), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// A tar stream of (name, content) entries in the old header form, with its end block.
inline std::string tar(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [name, content] : entries) {
    char block[512] = {};
    std::memcpy(block, name.data(), std::min<std::size_t>(name.size(), 99));
    std::memcpy(block + 100, "000644 ", 8);
    std::snprintf(block + 124, 12, "%011zo", content.size());
    std::memcpy(block + 148, "        ", 8);
    block[156] = '0';
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    std::snprintf(block + 148, 8, "%06o", sum);
    out.append(block, 512);
    out += content;
    out.append((512 - content.size() % 512) % 512, '\0');
  }
  out.append(512, '\0');
  return out;
}

}  // namespace kvn::vw_tests
