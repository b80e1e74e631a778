/*
 * Resolves host names with one c-ares channel per lookup, on the caller's thread or on a detached
 * thread of its own. Each call fills a lookup record, run() drives the query to its end, and
 * build_result() turns the answer into a chain that the caller releases with FreeAddrInfoExW. An
 * asynchronous lookup is also listed under a numeric key, through which GetAddrInfoExCancel
 * reaches it until its query has ended. The OVERLAPPED's Internal field holds WSA_IO_PENDING first
 * and the final code afterwards.
 */
#include "platform/net/addrinfo.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/sync/event.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Guards the string in test_servers(). run() holds it only while it gives the list to its channel,
// not during the query.
std::mutex g_servers_lock;

// The servers that tests make lookups ask. Built once and never destroyed, as the
// table of pending lookups below: lookups made at exit still use them.
std::string& test_servers() {
  static std::string& servers = *new std::string();
  return servers;
}

// The state of one request, shared by the thread in run() and a canceller. The canceller touches
// only cancelled and wake_fd; done, status and answer need no lock because the callback runs
// inside c-ares calls made by run() itself.
struct lookup {
  std::string name;
  int family = AF_UNSPEC;  // Linux value
  int flags = 0;
  int socktype = 0;
  int protocol = 0;
  // Set only for asynchronous calls with a time-out. Without it the query lasts until c-ares gives
  // up.
  std::optional<clock_type::time_point> deadline;
  std::atomic<bool> cancelled{false};
  // An eventfd that ends the poll in run() when a cancel arrives. It stays -1 for a synchronous
  // call, which nobody can cancel.
  int wake_fd = -1;
  // Filled by the c-ares callback.
  bool done = false;
  int status = ARES_SUCCESS;
  // Owned by this record; build_result() copies what it needs. Null after a successful run() means
  // a loopback name.
  ares_addrinfo* answer = nullptr;

  ~lookup() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (answer) ares_freeaddrinfo(answer);
  }
};

void library_init() {
  // Lookups may start on several threads at once, and the library's global set-up must not run
  // concurrently.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// ARES_ECANCELLED does not reach this function from run(), which handles it first because only
// run() knows whether a time-out or a cancel was the cause.
int wsa_from_ares(int status) {
  switch (status) {
    case ARES_SUCCESS:
      return 0;
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
      return WSAHOST_NOT_FOUND;
    case ARES_ENODATA:
      return WSANO_DATA;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return WSATRY_AGAIN;
    case ARES_ENOMEM:
      return WSA_NOT_ENOUGH_MEMORY;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return WSA_E_CANCELLED;
    case ARES_EBADFAMILY:
      return WSAEAFNOSUPPORT;
    default:
      return WSANO_RECOVERY;
  }
}

// Drops one trailing dot, so "localhost." matches too. The suffix ".localhost" has 10 characters
// and something must precede it: "a.localhost" (11) matches, while "mylocalhost" does not, as its
// last 10 characters are "ylocalhost".
bool is_localhost(const std::string& name) {
  std::string n = name;
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (::strcasecmp(n.c_str(), "localhost") == 0) return true;
  return n.size() > 10 && ::strcasecmp(n.c_str() + n.size() - 10, ".localhost") == 0;
}

// One result entry with its socket address in the same block (Windows family values).
ADDRINFOEXW* make_entry(const sockaddr* address, const lookup& request) {
  const bool v6 = address->sa_family == AF_INET6;
  const std::size_t address_size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // Room for the larger IPv6 address is reserved for both families. The zeroed block leaves
  // ai_next and ai_canonname null, which ends the chain and lets FreeAddrInfoExW handle an entry
  // that was never completed.
  auto* entry = static_cast<ADDRINFOEXW*>(std::calloc(1, sizeof(ADDRINFOEXW) + sizeof(sockaddr_in6)));
  if (entry == nullptr) return nullptr;
  auto* stored = reinterpret_cast<sockaddr*>(entry + 1);
  std::memcpy(stored, address, address_size);
  // AF_INET is 2 on both systems, but IPv6 is 10 on Linux and 23 on Windows, so only IPv6 needs
  // translating.
  stored->sa_family = v6 ? WS_AF_INET6 : AF_INET;
  entry->ai_family = v6 ? WS_AF_INET6 : AF_INET;
  entry->ai_socktype = request.socktype;
  entry->ai_protocol = request.protocol;
  entry->ai_addrlen = address_size;
  entry->ai_addr = stored;
  return entry;
}

int build_result(const lookup& request, PADDRINFOEXW* out) {
  ADDRINFOEXW* head = nullptr;
  // Points at the link to fill next, which keeps the answer's order and needs no special case for
  // the first entry.
  ADDRINFOEXW** tail = &head;
  auto append = [&](const sockaddr* address) {
    ADDRINFOEXW* entry = make_entry(address, request);
    if (entry == nullptr) return false;
    *tail = entry;
    tail = &entry->ai_next;
    return true;
  };
  bool ok = true;
  if (request.answer == nullptr) {
    // The loopback names: ::1 first, as Windows orders them.
    if (request.family != AF_INET) {
      sockaddr_in6 v6{};
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      ok = append(reinterpret_cast<sockaddr*>(&v6)) && ok;
    }
    if (request.family != AF_INET6) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = append(reinterpret_cast<sockaddr*>(&v4)) && ok;
    }
  } else {
    for (const ares_addrinfo_node* node = request.answer->nodes; node && ok; node = node->ai_next) {
      if (node->ai_family == AF_INET || node->ai_family == AF_INET6) ok = append(node->ai_addr);
    }
  }
  // Only the first entry carries the canonical name. A loopback lookup has no answer to take it
  // from and uses the requested name. The extra zeroed character is the terminator.
  if (ok && head && (request.flags & AI_CANONNAME_FLAG)) {
    const std::wstring canonical = kvn::platform::from_utf8(
        request.answer && request.answer->name ? request.answer->name : request.name.c_str());
    head->ai_canonname = static_cast<PWSTR>(std::calloc(canonical.size() + 1, sizeof(WCHAR)));
    if (head->ai_canonname) std::wmemcpy(head->ai_canonname, canonical.c_str(), canonical.size());
  }
  // The caller gets the whole chain or none: a partial one is released here.
  if (!ok) {
    FreeAddrInfoExW(head);
    *out = nullptr;
    return WSA_NOT_ENOUGH_MEMORY;
  }
  *out = head;
  return 0;
}

// Runs the query to its end, its deadline or its cancellation; a Winsock code.
int run(lookup& request) {
  // Leaves answer null, which build_result() takes as the sign to produce the loopback addresses.
  if (is_localhost(request.name)) return 0;
  library_init();
  ares_channel channel;
  if (ares_init(&channel) != ARES_SUCCESS) return WSANO_RECOVERY;
  {
    std::lock_guard guard(g_servers_lock);
    const std::string& servers = test_servers();
    if (!servers.empty()) ares_set_servers_ports_csv(channel, servers.c_str());
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = request.family;
  if (request.flags & AI_CANONNAME_FLAG) hints.ai_flags |= ARES_AI_CANONNAME;
  if (request.flags & AI_NUMERICHOST_FLAG) hints.ai_flags |= ARES_AI_NUMERICHOST;
  // The callback can run before this call returns, for a numeric address for example, so the loop
  // below tests done before it waits. The request is passed as a bare pointer and must outlive the
  // channel.
  ares_getaddrinfo(
      channel, request.name.c_str(), nullptr, &hints,
      [](void* arg, int status, int, ares_addrinfo* answer) {
        auto* r = static_cast<lookup*>(arg);
        r->done = true;
        r->status = status;
        r->answer = answer;
      },
      &request);
  bool timed_out = false;
  while (!request.done) {
    if (request.cancelled.load() || (request.deadline && clock_type::now() >= *request.deadline)) {
      // A cancel wins over a deadline that has passed as well. Both end as ARES_ECANCELLED, and
      // this flag tells them apart after the loop.
      timed_out = !request.cancelled.load();
      ares_cancel(channel);  // the callback runs with ARES_ECANCELLED
      if (!request.done) {
        request.done = true;
        request.status = ARES_ECANCELLED;
      }
      continue;
    }
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int mask = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(mask, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(mask, i)) events |= POLLOUT;
      if (events) fds.push_back({sockets[i], events, 0});
    }
    // The wake descriptor goes after the query sockets, so the loop over the first query_fds
    // entries never hands it to c-ares.
    const std::size_t query_fds = fds.size();
    if (request.wake_fd >= 0) fds.push_back({request.wake_fd, POLLIN, 0});
    // Caps each wait at 100 ms; ares_timeout returns the shorter of this and the time to its own
    // next retry.
    timeval max{0, 100000}, tv;
    timeval* wait = ares_timeout(channel, &max, &tv);
    int wait_ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
    if (request.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline - clock_type::now());
      // With 30 ms left and a 100 ms wait, poll gets 30. A deadline just passed gives a negative
      // rest, which is raised to 0 because poll takes a negative time as endless.
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(wait_ms, left.count())));
    }
    ::poll(fds.data(), fds.size(), wait_ms);
    bool any = false;
    for (std::size_t i = 0; i < query_fds; ++i) {
      if (fds[i].revents == 0) continue;
      any = true;
      const ares_socket_t fd = fds[i].fd;
      // A hang-up or error counts as readable, so that c-ares meets the failure when it reads the
      // socket.
      ares_process_fd(channel, (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ? fd : ARES_SOCKET_BAD,
                      (fds[i].revents & POLLOUT) ? fd : ARES_SOCKET_BAD);
    }
    // With no socket ready, this call still lets c-ares handle its expired tries and resend.
    if (!any) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  ares_destroy(channel);
  if (request.status == ARES_ECANCELLED) return timed_out ? WSAETIMEDOUT : WSA_E_CANCELLED;
  // Keeps success with a null answer reserved for loopback names.
  if (request.status == ARES_SUCCESS && (request.answer == nullptr || request.answer->nodes == nullptr))
    return WSANO_DATA;
  return wsa_from_ares(request.status);
}

std::mutex g_pending_lock;
// Raised by 4 before use, so the first key is 0x40004. Keys are numbers, not addresses: a stale
// one is merely not found.
std::uintptr_t g_next_cancel = 0x40000;

std::unordered_map<std::uintptr_t, std::shared_ptr<lookup>>& pending_lookups() {
  static auto& pending = *new std::unordered_map<std::uintptr_t, std::shared_ptr<lookup>>();
  return pending;
}

}  // namespace

// A null overlapped selects the synchronous path. In the asynchronous one the worker writes
// through result and overlapped, so both must stay valid until the completion. The result is
// nulled before the other checks, so a failed call leaves no stale pointer.
int GetAddrInfoExW(PCWSTR name, PCWSTR service_name, DWORD name_space, GUID* provider, const ADDRINFOEXW* hints,
                   PADDRINFOEXW* result, timeval* timeout, LPWSAOVERLAPPED overlapped,
                   LPLOOKUPSERVICE_COMPLETION_ROUTINE completion, LPHANDLE cancel_handle) {
  auto fail = [](int code) {
    WSASetLastError(code);
    return code;
  };
  if (result == nullptr) return fail(WSAEFAULT);
  *result = nullptr;
  if (name == nullptr || *name == 0) return fail(WSAHOST_NOT_FOUND);
  if (service_name != nullptr || provider != nullptr || (name_space != NS_ALL && name_space != NS_DNS))
    return fail(WSAEINVAL);
  if (completion != nullptr && overlapped == nullptr) return fail(WSAEINVAL);
  auto request = std::make_shared<lookup>();
  request->name = kvn::platform::to_utf8(name);
  if (hints) {
    if (hints->ai_family == AF_INET) {
      request->family = AF_INET;
    } else if (hints->ai_family == WS_AF_INET6 || hints->ai_family == AF_INET6) {
      request->family = AF_INET6;
    } else if (hints->ai_family != 0) {
      return fail(WSAEAFNOSUPPORT);
    }
    request->flags = hints->ai_flags;
    request->socktype = hints->ai_socktype;
    request->protocol = hints->ai_protocol;
  }

  if (overlapped == nullptr) {
    int code = run(*request);
    if (code == 0) code = build_result(*request, result);
    if (code != 0) return fail(code);
    WSASetLastError(0);
    return 0;
  }

  if (timeout) {
    request->deadline = clock_type::now() + std::chrono::seconds(timeout->tv_sec) +
                        std::chrono::microseconds(timeout->tv_usec);
  }
  // Must exist before the request enters the table, since a canceller writes to it.
  request->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::uintptr_t key;
  {
    std::lock_guard guard(g_pending_lock);
    key = g_next_cancel += 4;
    pending_lookups().emplace(key, request);
  }
  if (cancel_handle) *cancel_handle = reinterpret_cast<HANDLE>(key);
  // Set before the thread starts; later it could overwrite the final code of a quick lookup.
  overlapped->Internal = WSA_IO_PENDING;
  std::thread([request, key, result, overlapped, completion] {
    int code = run(*request);
    {
      // From here on a cancel gets ERROR_INVALID_HANDLE. The worker's own reference keeps the
      // request alive for build_result().
      std::lock_guard guard(g_pending_lock);
      pending_lookups().erase(key);
    }
    if (code == 0) code = build_result(*request, result);
    // Stored after the result chain and before the notification, so whoever is notified finds both
    // in place. The event is signalled only when there is no completion routine.
    overlapped->Internal = static_cast<ULONG_PTR>(code);
    if (completion) {
      completion(static_cast<DWORD>(code), 0, overlapped);
    } else if (overlapped->hEvent) {
      SetEvent(overlapped->hEvent);
    }
  }).detach();
  WSASetLastError(WSA_IO_PENDING);
  return WSA_IO_PENDING;
}

int GetAddrInfoExCancel(LPHANDLE cancel_handle) {
  if (cancel_handle == nullptr) return WSA_INVALID_PARAMETER;
  std::lock_guard guard(g_pending_lock);
  auto& pending = pending_lookups();
  auto it = pending.find(reinterpret_cast<std::uintptr_t>(*cancel_handle));
  if (it == pending.end()) return static_cast<int>(ERROR_INVALID_HANDLE);
  // The flag is set before the wake-up, so run() sees it when poll returns. The lock keeps the
  // entry, and with it the descriptor, alive during the write. The completion still follows, from
  // the worker thread.
  it->second->cancelled.store(true);
  const std::uint64_t one = 1;
  (void)!::write(it->second->wake_fd, &one, sizeof(one));
  return 0;
}

int GetAddrInfoExOverlappedResult(LPWSAOVERLAPPED overlapped) {
  if (overlapped == nullptr) return WSAEINVAL;
  return static_cast<int>(overlapped->Internal);
}

void FreeAddrInfoExW(PADDRINFOEXW result) {
  while (result) {
    // Read before the entry is freed. The socket address lies in the entry's own block and needs
    // no free of its own.
    ADDRINFOEXW* next = result->ai_next;
    std::free(result->ai_canonname);
    std::free(result);
    result = next;
  }
}

namespace kvn::platform {

// Applies to channels set up afterwards; a query already running keeps its servers.
void set_resolver_servers_for_testing(const std::string& servers) {
  std::lock_guard guard(g_servers_lock);
  test_servers() = servers;
}

}  // namespace kvn::platform
