// A fake host for the hardware and service tests: a folder laid out like "/" inside
// the test's machine folder, which the layer reads instead of the real host.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/machine.h"
#include "platform/registry/registry_users.h"
#include "platform/system/hardware_facts.h"

namespace kvn::platform::testing {

class fake_host : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = machine::current().folder("fake_host");
    set_host_facts_root_for_testing(root_);
    set_registry_effective_uid_for_testing(0);
  }
  void TearDown() override {
    set_host_facts_root_for_testing(std::nullopt);
    set_registry_effective_uid_for_testing(std::nullopt);
  }

  // Writes a file of the fake host ("/sys/block/sda/device/serial").
  void host_file(const std::string& path, const std::string& content) { write(root_ + path, content); }
  void host_link(const std::string& path, const std::string& target) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    std::filesystem::create_symlink(target, root_ + path);
  }
  // Writes a file of the machine's hardware folder ("smbios", "disk0.serial").
  static void machine_file(const std::string& name, const std::string& content) {
    write(machine_hardware_file(name), content);
  }

  static void write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }

  std::string root_;
};

}  // namespace kvn::platform::testing
