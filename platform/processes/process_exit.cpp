#include "platform/processes/process_exit.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <utility>

namespace {

constexpr std::size_t max_functions = 32;

// One atexit trampoline per slot keeps the runtime's single reverse order.
std::array<std::atomic<_onexit_t>, max_functions> g_functions{};
std::atomic<std::size_t> g_used{0};

template <std::size_t N>
void call_slot() {
  if (_onexit_t f = g_functions[N].load(std::memory_order_acquire)) f();
}

template <std::size_t... N>
constexpr std::array<void (*)(), max_functions> make_trampolines(std::index_sequence<N...>) {
  return {&call_slot<N>...};
}
constexpr auto g_trampolines = make_trampolines(std::make_index_sequence<max_functions>{});

}  // namespace

_onexit_t _onexit(_onexit_t function) {
  if (function == nullptr) return nullptr;
  const std::size_t slot = g_used.fetch_add(1);
  if (slot >= max_functions) return nullptr;
  g_functions[slot].store(function, std::memory_order_release);
  if (std::atexit(g_trampolines[slot]) != 0) {
    g_functions[slot].store(nullptr, std::memory_order_release);
    return nullptr;
  }
  return function;
}
