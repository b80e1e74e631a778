// The endpoint map without a daemon: each process keeps its elements in one record file
// "ep-<pid>.rec" in the machine's rpc/ folder (replaced by writing a temporary file and
// renaming it, removed at exit); an inquiry reads the records of the live processes and
// hands out only elements it can bind. A record counts only when its file belongs to the
// account of the live process it names: rpc/ is shared, and any account it admits may
// put a file at another process's record name. Where such a file keeps a process from
// replacing its record (rpc/ is sticky), the process writes "ep-<pid>.<random>.rec"
// instead, a name nobody can put a file at beforehand; readers take both forms.
//
// Record format (UTF-8 text lines):
//   kvn-rpc-endpoint-map 1
//   process <pid> <start time in clock ticks since boot, from /proc/<pid>/stat>
//   element <interface uuid> <major> <minor> <object uuid> <endpoint, hex of UTF-8> <annotation, hex of UTF-8>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/machine.h"
#include "platform/base/utf16.h"
#include "platform/pipes/detail/session_records.h"
#include "platform/rpc/detail/endpoint_map_form.h"
#include "platform/rpc/detail/rpc_internal.h"
#include "platform/base/detail/folder_entries.h"

std::string kvn::platform::rpc::detail::endpoint_map_field(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {

using namespace kvn::platform;
using namespace kvn::platform::rpc::detail;

struct element {
  RPC_IF_ID if_id{};
  UUID object{};
  std::wstring endpoint;
  std::wstring annotation;
};

struct own_map {
  std::mutex mu;
  std::vector<element> elements;
};

own_map& own() {
  static auto* m = new own_map;
  return *m;
}

std::string uuid_text(const UUID& u) {
  RPC_WSTR text = nullptr;
  UuidToStringW(&u, &text);
  std::string out = to_utf8(text ? text : L"");
  RpcStringFreeW(&text);
  return out;
}

std::optional<UUID> uuid_from(const std::string& text) {
  std::wstring wide = from_utf8(text);
  UUID u{};
  if (wide.empty() || UuidFromStringW(wide.data(), &u) != RPC_S_OK) return std::nullopt;
  return u;
}

std::string hex(const std::wstring& text) { return endpoint_map_field(to_utf8(text)); }

std::optional<std::wstring> unhex(const std::string& text) {
  if (text.empty() || text[0] != 'x' || text.size() % 2 != 1) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 1; i < text.size(); i += 2) {
    auto v = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    const int hi = v(text[i]), lo = v(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return from_utf8(bytes);
}

// The start time of a live process, or nullopt when there is none.
std::optional<unsigned long long> start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
    if (i == 3 && field == "Z") return std::nullopt;  // ended, not reaped yet
  }
  if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos || field.size() > 19)
    return std::nullopt;
  return std::stoull(field);
}

// A process's record: its name in the rpc/ folder, through whose descriptor it is
// reached.
std::string record_name(pid_t pid) { return "ep-" + std::to_string(pid) + ".rec"; }

// This process's record name where another account's file holds its own one: its
// random part is the same for the life of the process. Kept in a plain array, since
// records are also unregistered by code that runs at exit, after the program's
// strings are destroyed.
std::string fallback_record_name() {
  struct tag_text {
    char text[17];
  };
  static const tag_text tag = [] {
    static const char digits[] = "0123456789abcdef";
    const token random = random_token();
    tag_text made{};
    for (std::size_t i = 0; i < 8; ++i) {
      made.text[2 * i] = digits[random[i] >> 4];
      made.text[2 * i + 1] = digits[random[i] & 15];
    }
    return made;
  }();
  return "ep-" + std::to_string(::getpid()) + "." + tag.text + ".rec";
}

// The pid a record name gives ("ep-<pid>.rec" or "ep-<pid>.<16 hex digits>.rec"), or
// nullopt for any other name.
std::optional<pid_t> record_pid(const std::string& name) {
  if (name.size() < 8 || name.compare(0, 3, "ep-") != 0 || name.compare(name.size() - 4, 4, ".rec") != 0)
    return std::nullopt;
  std::string middle = name.substr(3, name.size() - 7);
  if (const std::size_t dot = middle.find('.'); dot != std::string::npos) {
    const std::string tag = middle.substr(dot + 1);
    if (tag.size() != 16 || tag.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    middle.resize(dot);
  }
  if (middle.empty() || middle.find_first_not_of("0123456789") != std::string::npos || middle.size() > 9)
    return std::nullopt;
  return static_cast<pid_t>(std::stol(middle));
}

// The rpc/ folder (its descriptor, never closed) this process last wrote its record in.
// The record is removed from there at exit: the machine the process uses then may be
// another one whose folder was removed meanwhile (a test main's), and opening its rpc/
// folder at exit would make that folder again.
std::atomic<int> g_record_folder{-1};
// Which name the record was last written at: none, record_name or fallback_record_name.
enum class record_at { none, own_name, fallback };
std::atomic<record_at> g_record_at{record_at::none};

// The name this process's record was written at, for `at`.
std::string written_name(record_at at) {
  return at == record_at::fallback ? fallback_record_name() : record_name(::getpid());
}

void remove_own_record() {
  const int dirfd = g_record_folder.load();
  const record_at at = g_record_at.load();
  if (dirfd >= 0 && at != record_at::none) ::unlinkat(dirfd, written_name(at).c_str(), 0);
}

// A name for this process's temporary record that no one else can predict.
std::string temporary_name() {
  static const char digits[] = "0123456789abcdef";
  const token random = random_token();
  std::string name = "ep-" + std::to_string(::getpid()) + ".";
  for (std::size_t i = 0; i < 8; ++i) {
    name += digits[random[i] >> 4];
    name += digits[random[i] & 15];
  }
  return name + ".tmp";
}

// Writes `text` to a new file of the rpc/ folder and renames it over `name` (rename
// replaces a link there without following it), else over `fallback` when one is given.
// Anyone who can write the folder could have put a link or a FIFO at a name known
// beforehand, so the temporary gets a name with a random part and is made afresh
// (O_EXCL, O_NOFOLLOW, O_NONBLOCK). Failures are logged; nullopt when neither name was
// replaced, else the one that was.
std::optional<std::string> replace_in_rpc_folder(const std::string& name, const std::string& text,
                                                 const std::string& fallback = {}) {
  const int dirfd = rpc_folder_fd();
  if (dirfd < 0) {
    log_line("cannot open the folder " + rpc_folder() + " to write the endpoint map record " + name);
    return std::nullopt;
  }
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    tmp = temporary_name();
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  const std::string tmp_path = rpc_folder() + "/" + tmp;
  if (fd < 0) {
    log_line("cannot create " + tmp_path + ": " + std::strerror(errno));
    return std::nullopt;
  }
  struct stat st{};
  // 0644 whatever the umask: every process of the machine's accounts reads the records
  // (a root service's among them), and a record counts only while it is its process's
  // account's, so none is given to another account.
  bool written = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, 0644) == 0;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      written = false;
  }
  ::close(fd);
  if (!written) {
    log_line("cannot write the endpoint map record " + tmp_path);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return std::nullopt;
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) == 0) return name;
  // Another account's file at the name (the sticky folder keeps it), or anything else
  // that can't be replaced: the fall-back name.
  const int saved = errno;
  if (!fallback.empty() && ::renameat(dirfd, tmp.c_str(), dirfd, fallback.c_str()) == 0) return fallback;
  log_line("cannot replace the endpoint map record " + rpc_folder() + "/" + name + ": " + std::strerror(saved));
  ::unlinkat(dirfd, tmp.c_str(), 0);
  return std::nullopt;
}

// Writes this process's record (under own().mu); false when it was not written (the
// record other processes read stays as it was).
bool write_record() {
  auto& m = own();
  if (m.elements.empty()) {
    const int dirfd = rpc_folder_fd();
    const record_at at = g_record_at.load();
    if (at == record_at::none) return true;
    if (dirfd < 0 || (::unlinkat(dirfd, written_name(at).c_str(), 0) != 0 && errno != ENOENT)) return false;
    g_record_at.store(record_at::none);
    return true;
  }
  std::ostringstream out;
  out << "kvn-rpc-endpoint-map 1\n";
  out << "process " << ::getpid() << ' ' << start_time(::getpid()).value_or(0) << '\n';
  for (const element& e : m.elements)
    out << "element " << uuid_text(e.if_id.Uuid) << ' ' << e.if_id.VersMajor << ' ' << e.if_id.VersMinor << ' '
        << uuid_text(e.object) << ' ' << hex(e.endpoint) << ' ' << hex(e.annotation) << '\n';
  const std::string fallback = fallback_record_name();
  const auto written = replace_in_rpc_folder(record_name(::getpid()), out.str(), fallback);
  if (!written) return false;
  const record_at at = *written == fallback ? record_at::fallback : record_at::own_name;
  // A record left at the other name (from before another account's file came or went)
  // would list the elements twice.
  const record_at before = g_record_at.exchange(at);
  if (before != record_at::none && before != at && g_record_folder.load() == rpc_folder_fd())
    ::unlinkat(rpc_folder_fd(), written_name(before).c_str(), 0);
  g_record_folder.store(rpc_folder_fd());
  static const bool registered = [] {
    std::atexit(remove_own_record);
    return true;
  }();
  (void)registered;
  return true;
}

// Publishes the changed list of `m` (under m.mu): RPC_S_OK, or, when the record can't
// be written, the list `before` the change again and EPT_S_CANT_PERFORM_OP
// (RPC_S_ACCESS_DENIED where this account may not use the machine), so that a later
// write never publishes what was refused.
RPC_STATUS published_or_undone(own_map& m, std::vector<element> before) {
  const bool usable = machine_usable();
  if (usable && write_record()) return RPC_S_OK;
  m.elements = std::move(before);
  return usable ? EPT_S_CANT_PERFORM_OP : RPC_S_ACCESS_DENIED;
}

// The text of a record: a regular file (never a FIFO or a link someone put there), at
// most 1 MiB; `owner` gets the file's account.
std::optional<std::string> read_small_file(int dirfd, const std::string& name, uid_t* owner) {
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20)) {
    *owner = st.st_uid;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

// Whether a client binding can be made for an element: its endpoint holds no NUL and
// comes back whole from the element's string binding.
bool bindable(const UUID& object, const std::wstring& endpoint) {
  if (endpoint.empty() || endpoint.find(L'\0') != std::wstring::npos) return false;
  UUID parsed_object{};
  std::wstring address, parsed_endpoint, options;
  return parse_string_binding(compose_string_binding(object, endpoint).c_str(), &parsed_object, &address,
                              &parsed_endpoint, &options) == RPC_S_OK &&
         address.empty() && parsed_endpoint == endpoint;
}

// Logs a line about a part of another process's record once: every inquiry reads the
// records again.
void log_once(const std::string& key, const std::string& line) {
  static std::mutex mu;
  static auto* seen = new std::unordered_set<std::string>;
  std::lock_guard lock(mu);
  if (seen->size() >= 4096) seen->clear();
  if (seen->insert(key).second) log_line(line);
}

// The record `name` of the rpc/ folder `dirfd` of the process `named_pid`; nullopt when
// it can't be read (logged), belongs to an ended process (removed) or is not of the
// process's account (logged once).
std::optional<std::vector<element>> read_record(int dirfd, const std::string& name, pid_t named_pid) {
  const std::string path = rpc_folder() + "/" + name;
  uid_t owner = 0;
  const auto text = read_small_file(dirfd, name, &owner);
  std::istringstream in(text.value_or(std::string()));
  std::string line;
  auto corrupt = [&]() -> std::optional<std::vector<element>> {
    // Whose the file is and its mode: a record its process's umask kept from others, or a
    // file another account put there, is told from a damaged one.
    struct stat st{};
    std::string whose;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      whose = std::string(" (") + (S_ISREG(st.st_mode) ? "a file" : "not a regular file") + " of " +
              account_of(st.st_uid) + ", mode " + mode + ")";
    }
    log_line("skipping endpoint map record " + path + ": it can't be read" + whose);
    return std::nullopt;
  };
  if (!std::getline(in, line) || line != "kvn-rpc-endpoint-map 1") return corrupt();
  if (!std::getline(in, line)) return corrupt();
  std::istringstream head(line);
  std::string word;
  long long pid = 0;
  unsigned long long started = 0;
  if (!(head >> word >> pid >> started) || word != "process" || pid != named_pid) return corrupt();
  const auto live = start_time(static_cast<pid_t>(pid));
  if (!live || (started != 0 && *live != started)) {
    ::unlinkat(dirfd, name.c_str(), 0);  // the process ended (or its id is another process's now)
    return std::nullopt;
  }
  // Only the process's own account writes its record: any other account's file at its
  // name says nothing about it.
  if (const auto account = detail::process_account(static_cast<pid_t>(pid)); !account || *account != owner) {
    log_once(path + '\n' + std::to_string(owner),
             "skipping endpoint map record " + path + ": it belongs to " + account_of(owner) +
                 ", not to the account of process " + std::to_string(pid));
    return std::nullopt;
  }
  std::vector<element> out;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, ifc, object, endpoint, annotation;
    unsigned major = 0, minor = 0;
    if (!(fields >> kind >> ifc >> major >> minor >> object >> endpoint >> annotation) || kind != "element" ||
        major > 0xFFFF || minor > 0xFFFF)
      return corrupt();
    auto if_uuid = uuid_from(ifc);
    auto obj = uuid_from(object);
    auto ep = unhex(endpoint);
    auto note = unhex(annotation);
    if (!if_uuid || !obj || !ep || !note || ep->empty()) return corrupt();
    if (!bindable(*obj, *ep)) {
      // The element alone is left out: the rest of the record is still listed.
      log_once(path + '\n' + line,
               "skipping an element of endpoint map record " + path + ": its endpoint can't form a binding");
      continue;
    }
    out.push_back({{*if_uuid, static_cast<USHORT>(major), static_cast<USHORT>(minor)}, *obj, *ep, *note});
  }
  return out;
}

std::vector<UUID> objects_of(UUID_VECTOR* uuid_vector) {
  std::vector<UUID> objects;
  if (uuid_vector == nullptr) {
    objects.push_back(UUID{});
  } else {
    for (ULONG i = 0; i < uuid_vector->Count; ++i) objects.push_back(uuid_vector->Uuid[i] ? *uuid_vector->Uuid[i] : UUID{});
  }
  return objects;
}

std::vector<std::wstring> endpoints_of(RPC_BINDING_VECTOR* binding_vector) {
  std::vector<std::wstring> out;
  if (binding_vector == nullptr) return out;
  for (ULONG i = 0; i < binding_vector->Count; ++i) {
    auto b = find_as<client_binding>(binding_vector->BindingH[i], handle_kind::client_binding);
    if (!b) continue;  // null entries (bindings that could not be made) are skipped
    std::lock_guard lock(b->mu);
    out.push_back(b->endpoint);
  }
  return out;
}

struct inquiry {
  std::uint32_t magic = 0x45504951;
  std::vector<element> elements;
  std::size_t next = 0;
};

bool version_matches(ULONG option, const RPC_IF_ID& wanted, const RPC_IF_ID& have) {
  switch (option) {
    case RPC_C_VERS_ALL:
      return true;
    case RPC_C_VERS_COMPATIBLE:
      return have.VersMajor == wanted.VersMajor && have.VersMinor >= wanted.VersMinor;
    case RPC_C_VERS_EXACT:
      return have.VersMajor == wanted.VersMajor && have.VersMinor == wanted.VersMinor;
    case RPC_C_VERS_MAJOR_ONLY:
      return have.VersMajor == wanted.VersMajor;
    case RPC_C_VERS_UPTO:
      return have.VersMajor < wanted.VersMajor ||
             (have.VersMajor == wanted.VersMajor && have.VersMinor <= wanted.VersMinor);
    default:
      return false;
  }
}

}  // namespace

RPC_STATUS RpcEpRegisterW(RPC_IF_HANDLE if_spec, RPC_BINDING_VECTOR* binding_vector, UUID_VECTOR* uuid_vector,
                          RPC_WSTR annotation) {
  RPC_IF_ID id{};
  if (RpcIfInqId(if_spec, &id) != RPC_S_OK || binding_vector == nullptr) return RPC_S_INVALID_ARG;
  const auto endpoints = endpoints_of(binding_vector);
  const auto objects = objects_of(uuid_vector);
  auto& m = own();
  std::lock_guard lock(m.mu);
  auto before = m.elements;
  for (const UUID& object : objects) {
    std::erase_if(m.elements, [&](const element& e) {
      return e.if_id.Uuid == id.Uuid && e.if_id.VersMajor == id.VersMajor && e.if_id.VersMinor == id.VersMinor &&
             e.object == object;
    });
    for (const auto& ep : endpoints) m.elements.push_back({id, object, ep, annotation ? annotation : L""});
  }
  return published_or_undone(m, std::move(before));
}

RPC_STATUS RpcEpRegisterNoReplaceW(RPC_IF_HANDLE if_spec, RPC_BINDING_VECTOR* binding_vector,
                                   UUID_VECTOR* uuid_vector, RPC_WSTR annotation) {
  RPC_IF_ID id{};
  if (RpcIfInqId(if_spec, &id) != RPC_S_OK || binding_vector == nullptr) return RPC_S_INVALID_ARG;
  const auto endpoints = endpoints_of(binding_vector);
  auto& m = own();
  std::lock_guard lock(m.mu);
  auto before = m.elements;
  for (const UUID& object : objects_of(uuid_vector))
    for (const auto& ep : endpoints) m.elements.push_back({id, object, ep, annotation ? annotation : L""});
  return published_or_undone(m, std::move(before));
}

RPC_STATUS RpcEpUnregister(RPC_IF_HANDLE if_spec, RPC_BINDING_VECTOR* binding_vector, UUID_VECTOR* uuid_vector) {
  RPC_IF_ID id{};
  if (RpcIfInqId(if_spec, &id) != RPC_S_OK || binding_vector == nullptr) return RPC_S_INVALID_ARG;
  const auto endpoints = endpoints_of(binding_vector);
  const auto objects = objects_of(uuid_vector);
  auto& m = own();
  std::lock_guard lock(m.mu);
  auto before = m.elements;
  std::erase_if(m.elements, [&](const element& e) {
    if (!(e.if_id.Uuid == id.Uuid) || e.if_id.VersMajor != id.VersMajor || e.if_id.VersMinor != id.VersMinor)
      return false;
    bool object_listed = false, endpoint_listed = false;
    for (const UUID& o : objects) object_listed = object_listed || o == e.object;
    for (const auto& ep : endpoints) endpoint_listed = endpoint_listed || ep == e.endpoint;
    return object_listed && endpoint_listed;
  });
  if (m.elements.size() == before.size()) return RPC_S_OBJECT_NOT_FOUND;
  return published_or_undone(m, std::move(before));
}

RPC_STATUS RpcMgmtEpEltInqBegin(RPC_BINDING_HANDLE ep_binding, ULONG inquiry_type, RPC_IF_ID* if_id,
                                ULONG vers_option, UUID* object_uuid, RPC_EP_INQ_HANDLE* inquiry_context) {
  if (inquiry_context == nullptr) return RPC_S_INVALID_ARG;
  *inquiry_context = nullptr;
  if (ep_binding != nullptr) return RPC_S_INVALID_BINDING;  // only the local map
  const bool by_if = inquiry_type == RPC_C_EP_MATCH_BY_IF || inquiry_type == RPC_C_EP_MATCH_BY_BOTH;
  const bool by_obj = inquiry_type == RPC_C_EP_MATCH_BY_OBJ || inquiry_type == RPC_C_EP_MATCH_BY_BOTH;
  if (inquiry_type > RPC_C_EP_MATCH_BY_BOTH || (by_if && if_id == nullptr) || (by_obj && object_uuid == nullptr))
    return RPC_S_INVALID_ARG;
  if (!machine_usable()) return RPC_S_ACCESS_DENIED;
  auto result = std::make_unique<inquiry>();
  auto keep = [&](const element& e) {
    if (by_if && (!(e.if_id.Uuid == if_id->Uuid) || !version_matches(vers_option, *if_id, e.if_id))) return;
    if (by_obj && !(e.object == *object_uuid)) return;
    result->elements.push_back(e);
  };
  {
    auto& m = own();
    std::lock_guard lock(m.mu);
    for (const element& e : m.elements) keep(e);
  }
  // Listed and read through the folder's descriptor (none when rpc/ is not a folder).
  const int dirfd = rpc_folder_fd();
  const pid_t self = ::getpid();
  detail::for_each_entry(dirfd, [&](const dirent& entry) {
    const std::string name = entry.d_name;
    const auto pid = record_pid(name);
    if (!pid || *pid == self) return;
    if (auto elements = read_record(dirfd, name, *pid))
      for (const element& e : *elements) keep(e);
  });
  *inquiry_context = result.release();
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtEpEltInqNextW(RPC_EP_INQ_HANDLE inquiry_context, RPC_IF_ID* if_id, RPC_BINDING_HANDLE* binding,
                                UUID* object_uuid, RPC_WSTR* annotation) {
  auto* q = static_cast<inquiry*>(inquiry_context);
  if (q == nullptr || q->magic != 0x45504951 || if_id == nullptr) return RPC_S_INVALID_ARG;
  if (binding != nullptr) *binding = nullptr;
  if (annotation != nullptr) *annotation = nullptr;
  if (q->next >= q->elements.size()) return RPC_X_NO_MORE_ENTRIES;
  const element& e = q->elements[q->next++];
  *if_id = e.if_id;
  if (object_uuid != nullptr) *object_uuid = e.object;
  if (binding != nullptr) {
    const std::wstring text = compose_string_binding(e.object, e.endpoint);
    if (RPC_STATUS s = RpcBindingFromStringBindingW(const_cast<wchar_t*>(text.c_str()), binding); s != RPC_S_OK)
      return s;
  }
  if (annotation != nullptr) *annotation = copy_string(e.annotation);
  return RPC_S_OK;
}

RPC_STATUS RpcMgmtEpEltInqDone(RPC_EP_INQ_HANDLE* inquiry_context) {
  if (inquiry_context == nullptr) return RPC_S_INVALID_ARG;
  auto* q = static_cast<inquiry*>(*inquiry_context);
  if (q == nullptr || q->magic != 0x45504951) return RPC_S_INVALID_ARG;
  q->magic = 0;
  delete q;
  *inquiry_context = nullptr;
  return RPC_S_OK;
}
