#include "framework/net/vw_settings.h"

#include <atomic>

#include "framework/settings/settings_interface.h"

namespace kvn::vw::detail {

namespace {

// The process's settings module, or null when it can't be had.
std::shared_ptr<settings::ISettingsModule> acquire() noexcept {
  try {
    settings::SettingsModuleInterface module;
    return module.GetWeakModule().lock();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The settings module's reads; each call takes the module afresh and holds it for
// the read. A read that throws counts as failed.
class module_reader final : public settings_reader {
 public:
  bool Load() override { return acquire() != nullptr; }
  std::wstring ReadString(const std::wstring& path, const std::wstring& fallback) override {
    const auto module = acquire();
    if (module == nullptr) return fallback;
    try {
      return module->GetPropertyOrDefault(path.c_str(), fallback.c_str());
    } catch (const std::exception&) {
      return fallback;
    }
  }
  std::int32_t ReadIntoBuffer(const std::wstring& path, wchar_t* buffer) override {
    const auto module = acquire();
    if (module == nullptr) return 1168;
    try {
      return module->GetPropertyOrDefault(path.c_str(), buffer, setting_buffer_chars);
    } catch (const std::exception&) {
      return -1;
    }
  }
};

std::atomic<settings_reader*> test_reader{nullptr};

}  // namespace

settings_reader& settings() {
  if (settings_reader* reader = test_reader.load()) return *reader;
  // Never destroyed: exit code may still read these settings.
  static module_reader& reader = *new module_reader;
  return reader;
}

void set_settings_reader_for_testing(settings_reader* reader) noexcept { test_reader.store(reader); }

}  // namespace kvn::vw::detail
