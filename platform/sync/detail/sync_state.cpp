#include "platform/sync/detail/sync_state.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "platform/base/detail/proc_files.h"
#include "platform/base/errors.h"

namespace kvn::platform::detail {

namespace {

struct unnamed_state {
  sync_state state;
};

struct thread_stat {
  char state = '?';
  std::uint64_t start_time = 0;
};

// State and start time (fields 3 and 22) of a /proc stat file's text; nullopt when
// the text is not one.
std::optional<thread_stat> parse_stat(const std::string& text) {
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return std::nullopt;
  thread_stat result;
  const char* at = text.c_str() + close_paren + 2;
  for (int index = 3; *at != '\0'; ++index) {
    while (*at == ' ') ++at;
    if (*at == '\0') break;
    if (index == 3) result.state = *at;
    if (index == 22) {
      char* end = nullptr;
      errno = 0;
      result.start_time = std::strtoull(at, &end, 10);
      if (end == at || errno != 0) return std::nullopt;
      return result;
    }
    while (*at != ' ' && *at != '\0') ++at;
  }
  return std::nullopt;
}

// The calling thread's owner word, once read; dropped in the child after a fork (its
// one thread is another thread, with another id and start time).
struct own_word_cache {
  bool known = false;
  std::uint64_t word = 0;
};
thread_local own_word_cache own_word;

void forget_own_word() { own_word = own_word_cache{}; }

}  // namespace

own_word_result own_owner_word() {
  if (own_word.known) return {own_word.word, 0};
  static const int registered = pthread_atfork(nullptr, nullptr, &forget_own_word);
  (void)registered;
  const auto text = read_small_file("/proc/thread-self/stat");
  if (!text) return {0, win32_error_from_errno(errno != 0 ? errno : EIO)};
  const auto stat = parse_stat(*text);
  if (!stat) return {0, ERROR_INVALID_DATA};
  const auto tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  own_word.word = mutex_owner_word::make(tid, stat->start_time);
  own_word.known = true;
  return {own_word.word, 0};
}

std::optional<std::uint64_t> known_own_owner_word() {
  if (!own_word.known) return std::nullopt;
  return own_word.word;
}

std::optional<bool> owner_gone(std::uint64_t word) {
  const std::uint32_t tid = mutex_owner_word::tid_of(word);
  if (tid == 0 || tid > static_cast<std::uint32_t>(INT_MAX)) return true;
  errno = 0;
  const auto text = read_proc_file(static_cast<pid_t>(tid), "stat");
  if (!text) {
    if (errno == ENOENT || errno == ESRCH) return true;
    return std::nullopt;
  }
  const auto stat = parse_stat(*text);
  if (!stat) return std::nullopt;
  if (stat->state == 'Z' || stat->state == 'X') return true;
  return static_cast<std::uint32_t>(stat->start_time) != mutex_owner_word::start_of(word);
}

void init_sync_state(sync_state& state) {
  std::memset(static_cast<void*>(&state), 0, sizeof(state));
  new (&state.change) futex_word(0);
  new (&state.sleepers) futex_word(0);
}

sync_open_result open_sync_state(LPCWSTR name, named_kind kind, named_disposition how,
                                 const std::function<void(sync_state&)>& init) {
  sync_open_result result;
  if (name == nullptr || *name == L'\0') {
    auto unnamed = std::make_shared<unnamed_state>();
    init_sync_state(unnamed->state);
    init(unnamed->state);
    result.storage.state = &unnamed->state;
    result.storage.owner = std::move(unnamed);
    return result;
  }
  named_open_result opened = open_named_record(name, kind, how, [&](void* payload) {
    auto* state = static_cast<sync_state*>(payload);
    init_sync_state(*state);
    init(*state);
  });
  if (!opened.record) {
    result.error = opened.error;
    return result;
  }
  result.existed = opened.existed;
  named_record& record = *opened.record;
  result.storage.kind = kind;
  result.storage.state = static_cast<sync_state*>(record.payload());
  result.storage.cut = &record.cut_mark();
  result.storage.owner = std::move(opened.record);
  return result;
}

}  // namespace kvn::platform::detail
