#include "framework/net/vw_settings.h"

#include <atomic>

namespace kvn::vw::detail {

namespace {

// The settings module's reads.
class module_reader final : public settings_reader {
 public:
  bool Load() override { return false; }
  std::wstring ReadString(const std::wstring&, const std::wstring& fallback) override { return fallback; }
  std::int32_t ReadIntoBuffer(const std::wstring&, wchar_t*) override { return 1168; }
};

std::atomic<settings_reader*> test_reader{nullptr};

}  // namespace

settings_reader& settings() {
  if (settings_reader* reader = test_reader.load()) return *reader;
  static module_reader reader;
  return reader;
}

void set_settings_reader_for_testing(settings_reader* reader) noexcept { test_reader.store(reader); }

}  // namespace kvn::vw::detail
