// What the client and server sides of the runtime share: the log, the limits, tokens,
// the handle registry, endpoint files and socket writes.
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/base/detail/per_machine.h"
#include "platform/base/layer_lines.h"
#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/rpc/detail/rpc_internal.h"

namespace kvn::platform::rpc {

namespace {
std::atomic<log_sink> g_sink{nullptr};
std::atomic<std::uint32_t> g_frame_limit{0};
std::atomic<std::uint32_t> g_send_limit{0};
constexpr std::uint32_t default_io_limit_ms = 10'000;
}  // namespace

void set_log_sink(log_sink sink) { g_sink.store(sink); }
void set_frame_limit_for_tests(std::uint32_t ms) { g_frame_limit.store(ms); }
void set_send_limit_for_tests(std::uint32_t ms) { g_send_limit.store(ms); }

namespace detail {

void log_line(const std::string& line) {
  if (log_sink sink = g_sink.load()) {
    sink(line.c_str());
    return;
  }
  say_line("rpc", line);
}

std::uint32_t frame_limit_ms() {
  const std::uint32_t v = g_frame_limit.load();
  return v == 0 ? default_io_limit_ms : v;
}

std::uint32_t send_limit_ms() {
  const std::uint32_t v = g_send_limit.load();
  return v == 0 ? default_io_limit_ms : v;
}

namespace {
std::mutex g_buffers_mu;
std::vector<std::string>* g_buffers = new std::vector<std::string>;
constexpr std::size_t kept_buffers = 16;
constexpr std::size_t kept_capacity = 1 << 20;
}  // namespace

std::string take_buffer() {
  std::lock_guard lock(g_buffers_mu);
  if (g_buffers->empty()) return {};
  std::string out = std::move(g_buffers->back());
  g_buffers->pop_back();
  return out;
}

void give_buffer(std::string&& buffer) {
  if (buffer.capacity() < 4096 || buffer.capacity() > kept_capacity) return;
  buffer.clear();
  std::lock_guard lock(g_buffers_mu);
  if (g_buffers->size() < kept_buffers) g_buffers->push_back(std::move(buffer));
}

token random_token() {
  token t{};
  std::size_t done = 0;
  while (done < t.size()) {
    const ssize_t n = getrandom(t.data() + done, t.size() - done, 0);
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (t == token{}) t[0] = 1;  // never the null handle
  return t;
}

// --- handles ----------------------------------------------------------------------

namespace {
std::mutex& handles_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::unordered_map<void*, std::shared_ptr<handle_base>>& handles() {
  static auto* map = new std::unordered_map<void*, std::shared_ptr<handle_base>>;
  return *map;
}
}  // namespace

void register_handle(std::shared_ptr<handle_base> handle) {
  std::lock_guard lock(handles_mu());
  void* key = handle.get();
  handles()[key] = std::move(handle);
}

std::shared_ptr<handle_base> unregister_handle(void* handle, handle_kind kind) {
  std::shared_ptr<handle_base> out;
  std::lock_guard lock(handles_mu());
  auto it = handles().find(handle);
  if (it == handles().end() || it->second->kind != kind) return nullptr;
  out = std::move(it->second);
  handles().erase(it);
  return out;
}

std::shared_ptr<handle_base> find_handle(void* handle, handle_kind kind) {
  if (handle == nullptr) return nullptr;
  std::lock_guard lock(handles_mu());
  auto it = handles().find(handle);
  if (it == handles().end() || it->second->kind != kind) return nullptr;
  return it->second;
}

// --- endpoint files ------------------------------------------------------------------

std::string endpoint_hash(std::wstring_view name) {
  // FNV-1a, 128 bits, over the UTF-16 form of the name.
  const std::u16string units = to_utf16(name);
  unsigned __int128 h = (static_cast<unsigned __int128>(0x6C62272E07BB0142ULL) << 64) | 0x62B821756295C58DULL;
  const unsigned __int128 prime = (static_cast<unsigned __int128>(0x0000000001000000ULL) << 64) | 0x000000000000013BULL;
  for (char16_t u : units) {
    h ^= static_cast<std::uint8_t>(u & 0xFF);
    h *= prime;
    h ^= static_cast<std::uint8_t>(u >> 8);
    h *= prime;
  }
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(h >> 64),
                static_cast<unsigned long long>(h));
  return text;
}

namespace {

// The machine's rpc/ folder, and a descriptor of it through which everything in it is
// made, opened, bound, listed and removed. The folder itself is opened without following
// a link: whoever may write the machine folder could have put one at rpc/, and a root
// server would then work in the folder it leads to. Kept when the process moves to
// another machine: a caller may still hold the folder's name, and a listener the
// descriptor.
struct rpc_place {
  std::string folder = machine::current().root() + "/rpc";
  int dirfd = open_folder(folder);

  static int open_folder(const std::string& folder) {
    const int fd = machine::current().open_folder("rpc");
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
      log_line("the RPC folder " + folder + " is not a folder (a link or another file); no endpoint is used there");
    return fd;
  }
};

rpc_place& current_place() {
  static auto& place = platform::detail::make_per_machine<rpc_place>([] { return new rpc_place(); },
      platform::detail::per_machine<rpc_place>::on_switch::keep);
  return place.get();
}

// The current machine's place; null where this process's account may not use the
// machine (its one line logged once): nothing is kept, so a later call tries again.
rpc_place* usable_place() {
  try {
    return &current_place();
  } catch (const machine_refused& refused) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) log_line(refused.what());
    return nullptr;
  } catch (const machine_unusable& unusable) {
    answer_unusable(unusable);  // a folder that can't be made: its line, said once
    return nullptr;
  }
}

}  // namespace

bool machine_usable() { return usable_place() != nullptr; }

const std::string& rpc_folder() {
  // Never destroyed: log lines of calls made while the process ends read it.
  static const std::string& none = *new std::string;
  const rpc_place* place = usable_place();
  return place != nullptr ? place->folder : none;
}

int rpc_folder_fd() {
  const rpc_place* place = usable_place();
  if (place == nullptr) errno = EACCES;
  return place != nullptr ? place->dirfd : -1;
}

int open_socket_file(std::wstring_view name, struct stat* status) {
  const int dirfd = rpc_folder_fd();
  if (dirfd < 0) {
    errno = ENOENT;
    return -1;
  }
  const std::string file = endpoint_hash(name) + ".sock";
  const int fd = ::openat(dirfd, file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat own{};
  if (status == nullptr) status = &own;
  if (::fstat(fd, status) != 0 || !S_ISSOCK(status->st_mode)) {
    ::close(fd);
    errno = ENOTSOCK;
    return -1;
  }
  return fd;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool endpoint_address(std::wstring_view name, void* out, unsigned* length) {
  auto* addr = static_cast<sockaddr_un*>(out);
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // Through the folder's descriptor, never by the folder's name: the name may lead
  // elsewhere by now.
  const int dirfd = rpc_folder_fd();
  if (dirfd < 0) return false;
  const std::string path = descriptor_path(dirfd) + "/" + endpoint_hash(name) + ".sock";
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  *length = static_cast<unsigned>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

int connect_endpoint(std::wstring_view name, RPC_STATUS* status) {
  if (!machine_usable()) {
    *status = RPC_S_ACCESS_DENIED;
    return -1;
  }
  // Only a socket file of this machine's rpc/ folder is connected to, through a
  // descriptor of it: a link put at the endpoint's name (to another machine folder's
  // endpoint, say) is not followed.
  const int file = open_socket_file(name, nullptr);
  if (file < 0) {
    *status = errno == EMFILE || errno == ENFILE || errno == ENOMEM ? RPC_S_OUT_OF_RESOURCES : RPC_S_SERVER_UNAVAILABLE;
    return -1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = descriptor_path(file);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    ::close(file);
    *status = RPC_S_OUT_OF_RESOURCES;
    return -1;
  }
  // A full backlog gives EAGAIN on a non-blocking connect: retry for a bounded time.
  const auto deadline = clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0) {
      ::close(file);
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN && clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    ::close(fd);
    ::close(file);
    *status = RPC_S_SERVER_UNAVAILABLE;
    return -1;
  }
}

bool send_frame(int fd, const frame_header& header, const void* payload, std::size_t size,
                clock::time_point deadline) {
  iovec parts[2] = {{const_cast<frame_header*>(&header), sizeof header}, {const_cast<void*>(payload), size}};
  std::size_t done = 0;
  const std::size_t total = sizeof header + size;
  while (done < total) {
    iovec rest[2];
    int count = 0;
    std::size_t skip = done;
    for (const iovec& part : parts) {
      if (skip >= part.iov_len) {
        skip -= part.iov_len;
        continue;
      }
      rest[count++] = {static_cast<char*>(part.iov_base) + skip, part.iov_len - skip};
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = rest;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace kvn::platform::rpc
