// A settings module of its own for a test: the INI folder
// C:\kvn_settings_tests\<test>\ini\ and the definition folder ...\def\ are
// published before the module is made, and cleared after it is gone.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "framework/core/srw_guards.h"
#include "framework/core/text_conversion.h"
#include "framework/settings/src/property/settings_module.h"
#include "framework/settings/tests/store_test_support.h"
#include "platform/files/files.h"

namespace kvn::settings::testing {

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring name = kvn::to_wide(::testing::UnitTest::GetInstance()->current_test_info()->name());
    root = L"C:\\kvn_settings_tests\\" + name + L"\\";
    CreateDirectoryW(L"C:\\kvn_settings_tests", nullptr);
    CreateDirectoryW(root.c_str(), nullptr);
    CreateDirectoryW((root + L"ini").c_str(), nullptr);
    CreateDirectoryW((root + L"def").c_str(), nullptr);
    publish_store_folders(root + L"ini", root + L"def");
    module = std::make_shared<SettingsModule>();
  }
  void TearDown() override {
    module.reset();
    publish_store_folders(L"", L"");
  }

  // The cached entry of a path (origin 0 when there is none or no cache).
  CachedProperty Cached(const wchar_t* path) {
    CachedProperty entry;
    entry.origin = 0;
    const kvn::threading::srw_shared_lock hold(module->dispatcher.CacheLock());
    PropertyCache* cache = module->dispatcher.Cache();
    if (cache == nullptr) return entry;
    const kvn::threading::srw_shared_lock entries(cache->Lock());
    if (cache->Lookup(PropertyPath(path), entry) != 0) entry.origin = 0;
    return entry;
  }

  // Writes through the light settings layer (the accessor the reads use).
  void Store(const wchar_t* path, const kvn::settings_lite::Value& value) {
    module->settingsLite.Write(PropertyPath(path), kvn::settings_accessor::StoredValue(value));
  }
  void Erase(const wchar_t* path) { module->settingsLite.Delete(PropertyPath(path)); }

  std::wstring root;
  std::shared_ptr<SettingsModule> module;
};

}  // namespace kvn::settings::testing
