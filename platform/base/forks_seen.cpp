#include "platform/base/detail/forks_seen.h"

#include <pthread.h>

#include <atomic>

namespace kvn::platform::detail {

namespace {

std::atomic<std::uint64_t> g_forks{0};

void count_fork() { g_forks.fetch_add(1, std::memory_order_acq_rel); }

// Registered as the program starts, before any object notes the count.
[[maybe_unused]] const int g_registered = ::pthread_atfork(&count_fork, nullptr, nullptr);

}  // namespace

std::uint64_t forks_seen() { return g_forks.load(std::memory_order_acquire); }

}  // namespace kvn::platform::detail
