#include "platform/base/layer_lines.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <set>

#include "platform/base/detail/fork_guard.h"

namespace kvn::platform {

std::string as_one_line(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string line;
  line.reserve(text.size());
  const auto escape = [&](unsigned char code) {
    line += "\\x";
    line += hex[code >> 4];
    line += hex[code & 15];
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else if (c == '\\') {
      line += "\\\\";
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

void say_line(const char* area, const std::string& text) {
  const std::string line = as_one_line(std::string(area) + ": " + text) + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// Never destroyed: a layer thread may say a line at exit. Its lock is held briefly, and
// around every fork (fork_guard.h). Made at the first line without a lock, so that a fork
// never finds it half made (the machine's watch may say the process's first line).
struct said_keys {
  std::mutex lock;
  std::map<std::string, std::set<std::string>> by_area;
};
std::atomic<said_keys*> g_said{nullptr};
std::atomic<void (*)(std::mutex&)> g_made_hook{nullptr};

// The table whose lock this forking thread took; none when no table was made as the fork
// began.
thread_local said_keys* t_taken_at_fork = nullptr;

// Registered with the fork guard as the program starts, before any table is made, so that
// no thread can hold the lock of a table the fork does not know. A table made after the
// fork began may be in any state in the child: the child leaves it and makes its own.
void take_for_fork() {
  t_taken_at_fork = g_said.load(std::memory_order_acquire);
  if (t_taken_at_fork != nullptr) t_taken_at_fork->lock.lock();
}
void release_after_fork() {
  if (t_taken_at_fork != nullptr) t_taken_at_fork->lock.unlock();
  t_taken_at_fork = nullptr;
}
void renew_in_child() {
  if (t_taken_at_fork != nullptr) {
    new (&t_taken_at_fork->lock) std::mutex();
  } else {
    g_said.store(nullptr, std::memory_order_relaxed);
  }
  t_taken_at_fork = nullptr;
}
[[maybe_unused]] const bool g_said_guarded =
    (detail::guard_across_fork(detail::fork_rank::said_lines, &take_for_fork, &release_after_fork, &renew_in_child),
     true);

said_keys& said_keys_made() {
  said_keys* now = g_said.load(std::memory_order_acquire);
  if (now != nullptr) return *now;
  auto* fresh = new said_keys;
  if (!g_said.compare_exchange_strong(now, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *now;
  }
  if (auto* hook = g_made_hook.load(std::memory_order_acquire)) hook(fresh->lock);
  return *fresh;
}

}  // namespace

void detail::set_said_lines_made_hook_for_testing(void (*hook)(std::mutex& lock)) {
  g_made_hook.store(hook, std::memory_order_release);
}

void detail::forget_said_lines_for_testing() { g_said.store(nullptr, std::memory_order_release); }

namespace {

// Whether the line of `key` of `area` is yet to be said (and is counted as said from now on).
bool first_time(const char* area, const std::string& key) {
  said_keys* said = &said_keys_made();
  std::lock_guard guard(said->lock);
  std::set<std::string>& keys = said->by_area[area];
  if (keys.size() >= 1024) keys.clear();
  return keys.insert(key).second;
}

}  // namespace

void say_line_once(const char* area, const std::string& key, const std::string& text) {
  if (first_time(area, key)) say_line(area, text);
}

void say_line_once(const char* area, const std::string& key, const std::function<std::string()>& text) {
  if (first_time(area, key)) say_line(area, text());
}

}  // namespace kvn::platform
