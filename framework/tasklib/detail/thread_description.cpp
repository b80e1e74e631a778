#include "framework/tasklib/detail/thread_description.h"

#include <limits>
#include <stdexcept>

#include "framework/core/static_init.h"
#include "platform/base/codepages.h"
#include "platform/loader/module.h"
#include "platform/system/heap.h"
#include "platform/threads/thread.h"

namespace kvn::tasklib::detail {

set_thread_description_function set_thread_description_fn = nullptr;
get_thread_description_function get_thread_description_fn = nullptr;

namespace {

template <typename T>
T lookup_in_kernel32(const char* name) {
  HMODULE module = GetModuleHandleW(L"Kernel32.dll");
  return module == nullptr ? nullptr : reinterpret_cast<T>(GetProcAddress(module, name));
}

struct thread_naming_initializer {
  thread_naming_initializer() {
    set_thread_description_fn = lookup_in_kernel32<set_thread_description_function>("SetThreadDescription");
    get_thread_description_fn = lookup_in_kernel32<get_thread_description_function>("GetThreadDescription");
    kvn::static_init::record(kvn::static_init::order::thread_naming);
  }
};

thread_naming_initializer initializer __attribute__((init_priority(kvn::static_init::order::thread_naming)));

}  // namespace

std::wstring current_thread_description() {
  if (get_thread_description_fn == nullptr) return {};
  PWSTR description = nullptr;
  if (FAILED(get_thread_description_fn(GetCurrentThread(), &description)) || description == nullptr) return {};
  std::wstring copy;
  try {
    copy = description;
  } catch (...) {
    LocalFree(description);
    throw;
  }
  LocalFree(description);
  return copy;
}

void append_wide(std::wstring& out, std::string_view text) {
  if (text.empty()) return;
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::runtime_error("to_wide<char> text too long");
  // A UTF-8 sequence never gives more wide characters than it has bytes, so the
  // text's length bounds what is written.
  const std::size_t start = out.size();
  out.resize(start + text.size());
  const int written = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data() + start,
                                          static_cast<int>(text.size()));
  if (written <= 0) {
    out.resize(start);
    throw std::runtime_error("to_wide<char>::MultiByteToWideChar");
  }
  out.resize(start + static_cast<std::size_t>(written));
}

void set_current_thread_description(const std::wstring& description) {
  if (set_thread_description_fn != nullptr) set_thread_description_fn(GetCurrentThread(), description.c_str());
}

}  // namespace kvn::tasklib::detail
