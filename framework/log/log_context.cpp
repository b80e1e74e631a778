#include "framework/log/log_context.h"

#include <atomic>
#include <cstring>
#include <exception>

#include "framework/core/globals.h"
#include "framework/core/process_storage.h"
#include "platform/system/heap.h"
#include "platform/threads/tls.h"

namespace kvn::log {
namespace {

// This image's copy of the shared slot index; TLS_OUT_OF_INDEXES until known.
std::atomic<DWORD> g_tls_index{TLS_OUT_OF_INDEXES};

// The index stored in the process-local storage (0 when absent or unreadable).
DWORD stored_index() noexcept {
  try {
    return kvn::storage::get_value<DWORD>(context::tls_index_entry);
  } catch (const std::exception&) {
    return 0;
  }
}

// The cached index, or the stored one (cached then); TLS_OUT_OF_INDEXES when the
// process has none yet.
DWORD lookup_index() noexcept {
  DWORD index = g_tls_index.load(std::memory_order_acquire);
  if (index != TLS_OUT_OF_INDEXES) return index;
  index = stored_index();
  if (index == 0) return TLS_OUT_OF_INDEXES;
  g_tls_index.store(index, std::memory_order_release);
  return index;
}

// The index, allocated and published when the process has none; TLS_OUT_OF_INDEXES
// when no slot can be had.
DWORD obtain_index() noexcept {
  DWORD index = g_tls_index.load(std::memory_order_acquire);
  if (index != TLS_OUT_OF_INDEXES) return index;
  EnterCriticalSection(&kvn::globals::log_context_lock);
  index = g_tls_index.load(std::memory_order_relaxed);
  if (index == TLS_OUT_OF_INDEXES) {
    // The lookup, the allocation and the publication run under the storage's lock
    // in one go, so that two images starting at once end up with one slot.
    try {
      auto& storage = kvn::storage::get_process_storage();
      kvn::storage::storage_lock lock(storage);
      index = stored_index();
      if (index == 0) {
        // 0 marks an absent entry, so a slot of index 0 stays allocated but unused.
        index = TlsAlloc();
        if (index == 0) index = TlsAlloc();
        if (index != TLS_OUT_OF_INDEXES) {
          try {
            kvn::storage::set_value<DWORD>(context::tls_index_entry, index);
          } catch (const std::exception&) {
            TlsFree(index);
            index = TLS_OUT_OF_INDEXES;
          }
        }
      }
    } catch (const std::exception&) {
      index = TLS_OUT_OF_INDEXES;
    }
    if (index != TLS_OUT_OF_INDEXES) g_tls_index.store(index, std::memory_order_release);
  }
  LeaveCriticalSection(&kvn::globals::log_context_lock);
  return index;
}

}  // namespace

namespace context {

bool push(const char* name) noexcept {
  if (name == nullptr) name = "";
  const DWORD index = obtain_index();
  if (index == TLS_OUT_OF_INDEXES) return false;
  const char* old = static_cast<const char*>(TlsGetValue(index));
  const std::size_t name_length = std::strlen(name);
  const std::size_t old_length = old == nullptr ? 0 : std::strlen(old);
  const std::size_t size = name_length + 1 + (old == nullptr ? 0 : old_length + 2);
  auto* fresh = static_cast<char*>(LocalAlloc(LMEM_FIXED, size));
  if (fresh == nullptr) return false;
  char* out = fresh;
  if (old != nullptr) {
    std::memcpy(out, old, old_length);
    out += old_length;
    std::memcpy(out, "::", 2);
    out += 2;
  }
  std::memcpy(out, name, name_length + 1);
  if (!TlsSetValue(index, fresh)) {
    LocalFree(fresh);
    return false;
  }
  if (old != nullptr) LocalFree(const_cast<char*>(old));
  return true;
}

void pop(bool& pushed) noexcept {
  if (!pushed) return;
  const DWORD index = lookup_index();
  if (index == TLS_OUT_OF_INDEXES) return;
  auto* text = static_cast<char*>(TlsGetValue(index));
  if (text == nullptr) return;
  // Cut at the last "::": each ':' found (not at the start) ends the string just
  // before it; a second ':' right before it completes the separator.
  for (std::size_t i = std::strlen(text); i > 1; --i) {
    if (text[i - 1] != ':') continue;
    text[i - 1] = '\0';
    if (text[i - 2] == ':') {
      text[i - 2] = '\0';
      pushed = false;
      return;
    }
  }
  if (TlsSetValue(index, nullptr)) {
    pushed = false;
    LocalFree(text);
  }
}

}  // namespace context

namespace detail {

std::string_view current_context() noexcept {
  const DWORD index = lookup_index();
  if (index == TLS_OUT_OF_INDEXES) return {};
  const char* text = static_cast<const char*>(TlsGetValue(index));
  return text == nullptr ? std::string_view() : std::string_view(text);
}

}  // namespace detail
}  // namespace kvn::log
