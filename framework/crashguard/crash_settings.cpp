#include "framework/crashguard/crash_settings.h"

#include <atomic>
#include <memory>

#include "framework/settings/settings_interface.h"

namespace kvn::crashguard {

namespace {

std::shared_ptr<settings::ISettingsModule> acquire() noexcept {
  try {
    settings::SettingsModuleInterface module;
    return module.GetWeakModule().lock();
  } catch (const std::exception&) {
    return nullptr;
  }
}

class module_reader final : public crash_settings_reader {
 public:
  std::optional<std::int32_t> ReadInt(const wchar_t* path) override {
    const auto module = acquire();
    if (module == nullptr) return std::nullopt;
    try {
      std::int32_t value = 0;
      if (module->GetPropertyOrDefault(path, value) == 0) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  bool IsMissing(const wchar_t* path) override {
    const auto module = acquire();
    if (module == nullptr) return true;
    try {
      return module->IsPropertyMissing(path);
    } catch (const std::exception&) {
      return true;
    }
  }
  std::wstring ReadString(const wchar_t* path, const wchar_t* fallback) override {
    const auto module = acquire();
    if (module == nullptr) return fallback;
    try {
      return module->GetPropertyOrDefault(path, fallback);
    } catch (const std::exception&) {
      return fallback;
    }
  }
};

std::atomic<crash_settings_reader*> test_reader{nullptr};

}  // namespace

crash_settings_reader& crash_settings() {
  if (crash_settings_reader* reader = test_reader.load()) return *reader;
  // Never destroyed: a dump requested at exit still reads the crash settings.
  static module_reader& reader = *new module_reader;
  return reader;
}

void set_crash_settings_for_testing(crash_settings_reader* reader) noexcept { test_reader.store(reader); }

}  // namespace kvn::crashguard
