#include "platform/registry/registry_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/base/detail/per_machine.h"
#include "platform/base/errors.h"
#include "platform/base/machine.h"

namespace kvn::platform {

void ensure_registry_machine_facts(registry_store& store);

using detail::registry_key_node;
using detail::registry_tree;

// The part of the store that lives in shared memory (registry/store.sync).
struct registry_store::shared_state {
  std::uint64_t magic;
  pthread_mutex_t writer;                 // process-shared, robust
  std::atomic<std::uint64_t> generation;  // raised before each commit
};

namespace {

constexpr std::uint64_t kSharedMagic = 0x4B564E5253594E31ull;  // "KVNRSYN1"
constexpr std::int64_t kFormat = 1;

LONG status(DWORD code) { return static_cast<LONG>(code); }

// The registry's error for an SQLite result.
LONG sql_error(int rc, DWORD otherwise) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return status(ERROR_TIMEOUT);
    case SQLITE_FULL: return status(ERROR_DISK_FULL);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return status(ERROR_REGISTRY_CORRUPT);
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN: return status(ERROR_REGISTRY_IO_FAILED);
    default: return status(otherwise);
  }
}

std::unique_ptr<registry_tree> fresh_tree(const std::string& boot_id) {
  auto tree = std::make_unique<registry_tree>();
  tree->boot_id = boot_id;
  tree->add_child(tree->top(), u"MACHINE", false);
  tree->add_child(tree->top(), u"USER", false);
  tree->clear_changes();
  return tree;
}

// True when `path` is absent or a regular file: a FIFO or a device in the place
// of a store file would hold the open or the reads.
bool absent_or_regular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

// Reads a whole regular file; nullopt when it can't be read.
std::optional<std::string> read_regular_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(bytes);
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Maps the shared state, creating it whole under a temporary name first so that
// no process ever sees it half made.
registry_store::shared_state* map_shared_state(const std::string& folder) {
  const std::string path = folder + "/store.sync";
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) {
    std::random_device random;
    const std::string temp = path + "." + std::to_string(::getpid()) + "." + std::to_string(random());
    int made = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (made < 0) return nullptr;
    bool ready = ::ftruncate(made, sizeof(registry_store::shared_state)) == 0;
    if (ready) {
      void* memory = ::mmap(nullptr, sizeof(registry_store::shared_state), PROT_READ | PROT_WRITE, MAP_SHARED, made, 0);
      ready = memory != MAP_FAILED;
      if (ready) {
        auto* state = static_cast<registry_store::shared_state*>(memory);
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        ready = pthread_mutex_init(&state->writer, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
        new (&state->generation) std::atomic<std::uint64_t>(0);
        state->magic = kSharedMagic;
        ::munmap(memory, sizeof(registry_store::shared_state));
      }
    }
    ::close(made);
    // Another process may have placed its own meanwhile: that one is used.
    if (ready && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) ready = false;
    ::unlink(temp.c_str());
    if (!ready) return nullptr;
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) return nullptr;
  struct stat st {};
  void* memory = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::size_t>(st.st_size) >= sizeof(registry_store::shared_state))
    memory = ::mmap(nullptr, sizeof(registry_store::shared_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (memory == MAP_FAILED) return nullptr;
  auto* state = static_cast<registry_store::shared_state*>(memory);
  if (state->magic != kSharedMagic) {
    ::munmap(memory, sizeof(registry_store::shared_state));
    return nullptr;
  }
  return state;
}

}  // namespace

// The prepared statements of one connection.
class registry_store::statements {
 public:
  explicit statements(sqlite3* db) : db_(db) {}
  ~statements() {
    for (auto* s : all_) sqlite3_finalize(s);
  }
  bool prepare() {
    return make(meta, "SELECT name, value FROM meta") &&
           make(set_meta, "INSERT OR REPLACE INTO meta(name, value) VALUES(?1, ?2)") &&
           make(all_keys, "SELECT id, record FROM keys") && make(one_key, "SELECT record FROM keys WHERE id = ?1") &&
           make(changed_ids, "SELECT DISTINCT id FROM changes WHERE generation > ?1") &&
           make(put_key, "INSERT OR REPLACE INTO keys(id, record) VALUES(?1, ?2)") &&
           make(delete_key, "DELETE FROM keys WHERE id = ?1") &&
           make(log_change, "INSERT INTO changes(generation, id) VALUES(?1, ?2)") &&
           make(prune, "DELETE FROM changes WHERE generation <= ?1");
  }

  sqlite3_stmt* meta = nullptr;
  sqlite3_stmt* set_meta = nullptr;
  sqlite3_stmt* all_keys = nullptr;
  sqlite3_stmt* one_key = nullptr;
  sqlite3_stmt* changed_ids = nullptr;
  sqlite3_stmt* put_key = nullptr;
  sqlite3_stmt* delete_key = nullptr;
  sqlite3_stmt* log_change = nullptr;
  sqlite3_stmt* prune = nullptr;

 private:
  bool make(sqlite3_stmt*& out, const char* sql) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &out, nullptr) != SQLITE_OK) return false;
    all_.push_back(out);
    return true;
  }
  sqlite3* db_;
  std::vector<sqlite3_stmt*> all_;
};

namespace {

// Resets a statement when the use of it ends.
struct statement_use {
  explicit statement_use(sqlite3_stmt* s) : s(s) {}
  ~statement_use() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  sqlite3_stmt* s;
};

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

struct meta_values {
  std::int64_t format = 0;
  std::uint64_t generation = 0;
  std::uint64_t next_id = 0;
  std::uint64_t log_floor = 0;
  std::string boot_id;
};

int read_meta(sqlite3_stmt* s, meta_values& out) {
  statement_use use(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    if (!name) continue;
    std::string_view n(name);
    if (n == "format") out.format = sqlite3_column_int64(s, 1);
    else if (n == "generation") out.generation = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    else if (n == "next_id") out.next_id = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    else if (n == "log_floor") out.log_floor = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    else if (n == "boot_id") {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_blob(s, 1));
      out.boot_id.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
    }
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int write_meta(sqlite3_stmt* s, const char* name, std::int64_t value) {
  statement_use use(s);
  sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, value);
  int rc = sqlite3_step(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int write_meta(sqlite3_stmt* s, const char* name, const std::string& value) {
  statement_use use(s);
  sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC);
  sqlite3_bind_blob(s, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int write_key(sqlite3_stmt* s, std::uint64_t id, const std::string& record) {
  statement_use use(s);
  sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(id));
  sqlite3_bind_blob(s, 2, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
  int rc = sqlite3_step(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int step_with_id(sqlite3_stmt* s, std::uint64_t a, std::optional<std::uint64_t> b = std::nullopt) {
  statement_use use(s);
  sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(a));
  if (b) sqlite3_bind_int64(s, 2, static_cast<std::int64_t>(*b));
  int rc = sqlite3_step(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// One key's stored record, or nullopt when it has none.
int read_key(sqlite3_stmt* s, std::uint64_t id, std::optional<std::string>& out) {
  statement_use use(s);
  sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(id));
  int rc = sqlite3_step(s);
  out.reset();
  if (rc == SQLITE_ROW) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(s, 0));
    out.emplace(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    return SQLITE_OK;
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Writes every key of a tree (a new store, or one taken over).
int write_all(sqlite3_stmt* s, const registry_key_node& key) {
  if (int rc = write_key(s, key.id, registry_tree::record(key)); rc != SQLITE_OK) return rc;
  for (const auto& child : key.children)
    if (int rc = write_all(s, *child); rc != SQLITE_OK) return rc;
  return SQLITE_OK;
}

void unmap_shared(registry_store::shared_state* state) {
  if (state) ::munmap(state, sizeof(registry_store::shared_state));
}

}  // namespace

std::string current_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

registry_store& registry_store::machine_store() {
  // Kept when the machine changes: a thread the previous test left running (a
  // watcher, a sampler) may still be inside a call on it.
  static auto& store = detail::make_per_machine<registry_store>(
      [] {
        auto* s = new registry_store(machine::current().folder("registry"));
        ensure_registry_machine_facts(*s);
        return s;
      },
      detail::per_machine<registry_store>::on_switch::keep);
  return store.get();
}

registry_store::registry_store(std::string folder, std::string boot_id)
    : folder_(std::move(folder)), boot_id_(boot_id.empty() ? current_boot_id() : std::move(boot_id)) {
  if (::access(folder_.c_str(), W_OK) != 0) throw std::runtime_error("cannot use the registry folder " + folder_);
}

registry_store::~registry_store() {
  statements_.reset();
  if (db_) sqlite3_close_v2(db_);
  unmap_shared(shared_);
  if (changed_fd_ >= 0) ::close(changed_fd_);
}

LONG registry_store::lock_writer() {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto limit = lock_wait_limit_.count();
  deadline.tv_sec += limit / 1000;
  deadline.tv_nsec += (limit % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  int rc = pthread_mutex_clocklock(&shared_->writer, CLOCK_MONOTONIC, &deadline);
  // The last holder died: its transaction was committed whole or not at all, so
  // the store is as it left it.
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&shared_->writer);
  if (rc == ETIMEDOUT) return status(ERROR_TIMEOUT);
  return rc == 0 ? status(ERROR_SUCCESS) : status(ERROR_REGISTRY_IO_FAILED);
}

void registry_store::unlock_writer() { pthread_mutex_unlock(&shared_->writer); }

void registry_store::wake_watchers(std::uint64_t generation) {
  if (changed_fd_ < 0) return;
  [[maybe_unused]] ssize_t n = ::pwrite(changed_fd_, &generation, sizeof generation, 0);
}

void registry_store::forget_locked() {
  tree_.reset();
  generation_ = 0;
}

LONG registry_store::open_locked() {
  if (opened_) return ERROR_SUCCESS;
  const std::string db_path = folder_ + "/store.db";
  for (const char* name : {"/store.db", "/store.db-wal", "/store.db-shm", "/store.sync", "/store.changed"})
    if (!absent_or_regular(folder_ + name)) return status(ERROR_REGISTRY_CORRUPT);
  if (!shared_) shared_ = map_shared_state(folder_);
  if (!shared_) return status(ERROR_REGISTRY_IO_FAILED);
  if (changed_fd_ < 0)
    changed_fd_ = ::open(changed_path().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (!db_) {
    int rc = sqlite3_open_v2(db_path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return sql_error(rc, ERROR_REGISTRY_IO_FAILED);
    }
    sqlite3_busy_timeout(db_, static_cast<int>(lock_wait_limit_.count()));
  }
  int rc = exec(db_, "PRAGMA synchronous=NORMAL");
  if (rc != SQLITE_OK) return sql_error(rc, ERROR_REGISTRY_IO_FAILED);
  // A store that is made already is used without waiting for its writers.
  {
    auto prepared = std::make_unique<statements>(db_);
    meta_values meta;
    if (prepared->prepare() && exec(db_, "BEGIN") == SQLITE_OK) {
      rc = read_meta(prepared->meta, meta);
      exec(db_, "COMMIT");
      if (rc == SQLITE_OK && meta.format == kFormat) {
        statements_ = std::move(prepared);
        opened_ = true;
        return ERROR_SUCCESS;
      }
    }
  }
  if (LONG locked = lock_writer(); locked != ERROR_SUCCESS) return locked;
  struct unlock_at_end {
    registry_store* store;
    ~unlock_at_end() { store->unlock_writer(); }
  } unlock{this};

  rc = exec(db_, "PRAGMA journal_mode=WAL");
  if (rc == SQLITE_OK) rc = exec(db_, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return sql_error(rc, ERROR_REGISTRY_IO_FAILED);
  struct rollback_unless_done {
    sqlite3* db;
    bool done = false;
    ~rollback_unless_done() {
      if (!done) exec(db, "ROLLBACK");
    }
  } transaction{db_};
  rc = exec(db_,
            "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value) WITHOUT ROWID;"
            "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY, record BLOB NOT NULL);"
            "CREATE TABLE IF NOT EXISTS changes(generation INTEGER NOT NULL, id INTEGER NOT NULL);"
            "CREATE INDEX IF NOT EXISTS changes_by_generation ON changes(generation);");
  if (rc != SQLITE_OK) return sql_error(rc, ERROR_REGISTRY_IO_FAILED);
  auto prepared = std::make_unique<statements>(db_);
  if (!prepared->prepare()) return sql_error(sqlite3_errcode(db_), ERROR_REGISTRY_IO_FAILED);
  meta_values meta;
  if ((rc = read_meta(prepared->meta, meta)) != SQLITE_OK) return sql_error(rc, ERROR_CANTREAD);
  if (meta.format > kFormat) return status(ERROR_REGISTRY_CORRUPT);
  const std::string old_store = folder_ + "/store";
  bool took_over = false;
  if (meta.format == 0) {
    // A new store: the content of a store file of the earlier format, or the top
    // and its two hives.
    std::unique_ptr<registry_tree> tree;
    struct stat st {};
    if (::lstat(old_store.c_str(), &st) == 0) {
      auto bytes = read_regular_file(old_store);
      if (bytes) tree = registry_tree::parse(*bytes);
      if (!tree) {
        static std::once_flag said;
        std::call_once(said, [&] {
          std::fprintf(stderr,
                       "registry: the store file %s is damaged and can't be taken over; the machine's registry "
                       "must be made again (remove the folder %s)\n",
                       old_store.c_str(), folder_.c_str());
        });
        return status(ERROR_REGISTRY_CORRUPT);
      }
      took_over = true;
    } else {
      tree = fresh_tree(boot_id_);
    }
    const std::uint64_t generation = std::max(shared_->generation.load(), std::uint64_t{0}) + 1;
    rc = write_all(prepared->put_key, tree->top());
    if (rc == SQLITE_OK) rc = write_meta(prepared->set_meta, "format", kFormat);
    if (rc == SQLITE_OK) rc = write_meta(prepared->set_meta, "generation", static_cast<std::int64_t>(generation));
    if (rc == SQLITE_OK) rc = write_meta(prepared->set_meta, "next_id", static_cast<std::int64_t>(tree->next_id));
    if (rc == SQLITE_OK) rc = write_meta(prepared->set_meta, "log_floor", static_cast<std::int64_t>(generation));
    if (rc == SQLITE_OK) rc = write_meta(prepared->set_meta, "boot_id", tree->boot_id);
    if (rc != SQLITE_OK) return sql_error(rc, ERROR_CANTWRITE);
    shared_->generation.store(generation);
  }
  if ((rc = exec(db_, "COMMIT")) != SQLITE_OK) return sql_error(rc, ERROR_CANTWRITE);
  transaction.done = true;
  statements_ = std::move(prepared);
  opened_ = true;
  if (took_over) {
    // The earlier files are no longer read: the store holds their content now.
    ::unlink(old_store.c_str());
    ::unlink((folder_ + "/store.tmp").c_str());
    ::unlink((folder_ + "/lock").c_str());
  }
  return ERROR_SUCCESS;
}

LONG registry_store::full_load_locked() {
  std::vector<std::pair<std::uint64_t, std::string>> records;
  {
    statement_use use(statements_->all_keys);
    int rc;
    while ((rc = sqlite3_step(statements_->all_keys)) == SQLITE_ROW) {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(statements_->all_keys, 1));
      records.emplace_back(static_cast<std::uint64_t>(sqlite3_column_int64(statements_->all_keys, 0)),
                           std::string(data ? data : "", static_cast<std::size_t>(
                                                             sqlite3_column_bytes(statements_->all_keys, 1))));
    }
    if (rc != SQLITE_DONE) return sql_error(rc, ERROR_CANTREAD);
  }
  auto tree = std::make_unique<registry_tree>();
  if (!tree->load_records(std::move(records))) return status(ERROR_REGISTRY_CORRUPT);
  tree->boot_id = boot_id_;
  tree_ = std::move(tree);
  full_loads_.fetch_add(1, std::memory_order_relaxed);
  return ERROR_SUCCESS;
}

// Inside a transaction: brings tree_ to the store's state.
LONG registry_store::refresh_locked(bool writing) {
  meta_values meta;
  if (int rc = read_meta(statements_->meta, meta); rc != SQLITE_OK) return sql_error(rc, ERROR_CANTREAD);
  if (meta.format != kFormat) return status(ERROR_REGISTRY_CORRUPT);
  bool loaded = false;
  if (tree_ && generation_ != meta.generation && generation_ >= meta.log_floor) {
    // The keys written since our generation, read again.
    std::vector<std::uint64_t> ids;
    {
      statement_use use(statements_->changed_ids);
      sqlite3_bind_int64(statements_->changed_ids, 1, static_cast<std::int64_t>(generation_));
      int rc;
      while ((rc = sqlite3_step(statements_->changed_ids)) == SQLITE_ROW)
        ids.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(statements_->changed_ids, 0)));
      if (rc != SQLITE_DONE) return sql_error(rc, ERROR_CANTREAD);
    }
    std::vector<std::pair<std::uint64_t, std::optional<std::string>>> records;
    records.reserve(ids.size());
    for (std::uint64_t id : ids) {
      std::optional<std::string> record;
      if (int rc = read_key(statements_->one_key, id, record); rc != SQLITE_OK) return sql_error(rc, ERROR_CANTREAD);
      records.emplace_back(id, std::move(record));
    }
    loaded = tree_->resync(std::move(records));
  } else if (tree_ && generation_ == meta.generation) {
    loaded = true;
  }
  if (!loaded)
    if (LONG s = full_load_locked(); s != ERROR_SUCCESS) {
      forget_locked();
      return s;
    }
  generation_ = meta.generation;
  log_floor_ = meta.log_floor;
  stored_boot_id_ = meta.boot_id;
  if (writing) tree_->next_id = std::max(meta.next_id, tree_->next_id);
  return ERROR_SUCCESS;
}

LONG registry_store::read(const reader& fn) {
  std::lock_guard guard(mutex_);
  if (LONG s = open_locked(); s != ERROR_SUCCESS) return s;
  if (!tree_ || shared_->generation.load(std::memory_order_acquire) != generation_) {
    if (int rc = exec(db_, "BEGIN"); rc != SQLITE_OK) return sql_error(rc, ERROR_CANTREAD);
    LONG s = refresh_locked(false);
    exec(db_, "COMMIT");
    if (s != ERROR_SUCCESS) return s;
    // The first look after a restart removes the volatile keys of the last boot.
    if (stored_boot_id_ != boot_id_)
      if (s = update_locked([](registry_tree&) { return status(ERROR_SUCCESS); }); s != ERROR_SUCCESS) return s;
  }
  return fn(*tree_);
}

LONG registry_store::update(const updater& fn) {
  std::lock_guard guard(mutex_);
  if (LONG s = open_locked(); s != ERROR_SUCCESS) return s;
  return update_locked(fn);
}

LONG registry_store::revert_locked(registry_tree& tree) {
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> records;
  for (const auto* ids : {&tree.touched(), &tree.removed()})
    for (std::uint64_t id : *ids) {
      std::optional<std::string> record;
      if (read_key(statements_->one_key, id, record) != SQLITE_OK) {
        forget_locked();
        return ERROR_SUCCESS;
      }
      records.emplace_back(id, std::move(record));
    }
  if (!tree.resync(std::move(records))) forget_locked();
  return ERROR_SUCCESS;
}

LONG registry_store::save_locked(registry_tree& tree, std::uint64_t db_generation) {
  // Raised before the commit: a reader that looks meanwhile reads the store
  // again (and finds the old state) until the commit is there to be found.
  const std::uint64_t generation = std::max(shared_->generation.load(), db_generation) + 1;
  shared_->generation.store(generation, std::memory_order_release);
  wake_watchers(generation);
  int rc = SQLITE_OK;
  for (std::uint64_t id : tree.touched()) {
    const auto* key = tree.find(id);
    if (!key) continue;
    rc = write_key(statements_->put_key, id, registry_tree::record(*key));
    if (rc == SQLITE_OK) rc = step_with_id(statements_->log_change, generation, id);
    if (rc != SQLITE_OK) break;
  }
  for (std::uint64_t id : tree.removed()) {
    if (rc != SQLITE_OK) break;
    rc = step_with_id(statements_->delete_key, id);
    if (rc == SQLITE_OK) rc = step_with_id(statements_->log_change, generation, id);
  }
  if (rc == SQLITE_OK) rc = write_meta(statements_->set_meta, "generation", static_cast<std::int64_t>(generation));
  if (rc == SQLITE_OK) rc = write_meta(statements_->set_meta, "next_id", static_cast<std::int64_t>(tree.next_id));
  if (rc == SQLITE_OK && stored_boot_id_ != boot_id_) rc = write_meta(statements_->set_meta, "boot_id", boot_id_);
  // The change log keeps the last log_window_ generations, pruned now and then.
  if (rc == SQLITE_OK && generation > log_floor_ + 2 * log_window_) {
    const std::uint64_t floor = generation - log_window_;
    rc = step_with_id(statements_->prune, floor);
    if (rc == SQLITE_OK) rc = write_meta(statements_->set_meta, "log_floor", static_cast<std::int64_t>(floor));
    if (rc == SQLITE_OK) log_floor_ = floor;
  }
  if (rc == SQLITE_OK) rc = exec(db_, "COMMIT");
  if (rc != SQLITE_OK) return sql_error(rc, ERROR_CANTWRITE);
  generation_ = generation;
  stored_boot_id_ = boot_id_;
  writes_.fetch_add(1, std::memory_order_relaxed);
  wake_watchers(generation);
  return ERROR_SUCCESS;
}

LONG registry_store::update_locked(const updater& fn) {
  if (LONG locked = lock_writer(); locked != ERROR_SUCCESS) return locked;
  struct unlock_at_end {
    registry_store* store;
    ~unlock_at_end() { store->unlock_writer(); }
  } unlock{this};
  if (int rc = exec(db_, "BEGIN IMMEDIATE"); rc != SQLITE_OK) return sql_error(rc, ERROR_CANTWRITE);
  struct rollback_unless_done {
    sqlite3* db;
    bool done = false;
    ~rollback_unless_done() {
      if (!done) exec(db, "ROLLBACK");
    }
  } transaction{db_};
  if (LONG s = refresh_locked(true); s != ERROR_SUCCESS) return s;
  registry_tree& tree = *tree_;
  tree.clear_changes();
  const std::uint64_t next_id = tree.next_id;
  // The first change after a restart also removes the volatile keys of the last boot.
  if (stored_boot_id_ != boot_id_) tree.drop_volatile();
  LONG result = fn(tree);
  if (result == ERROR_SUCCESS && tree.dirty) {
    // What the store holds must make one tree within the depth limit.
    for (std::uint64_t id : tree.added())
      if (const auto* key = tree.find(id); key && registry_tree::depth_of(*key) > detail::kMaxKeyDepth) {
        result = status(ERROR_CANTWRITE);
        break;
      }
  }
  if (result != ERROR_SUCCESS) {
    if (tree.dirty) {
      revert_locked(tree);
      if (tree_) tree_->next_id = next_id;
    }
    if (tree_) tree_->clear_changes();
    return result;
  }
  if (!tree.dirty && stored_boot_id_ == boot_id_) {
    transaction.done = exec(db_, "COMMIT") == SQLITE_OK;
    return result;
  }
  LONG saved = save_locked(tree, generation_);
  transaction.done = saved == ERROR_SUCCESS;
  if (saved != ERROR_SUCCESS) {
    // The copy holds what was not saved: read the store again next time.
    forget_locked();
    return saved;
  }
  tree.clear_changes();
  return ERROR_SUCCESS;
}

bool registry_store::settled() {
  std::lock_guard guard(mutex_);
  return !shared_ || !tree_ || shared_->generation.load(std::memory_order_acquire) == generation_;
}

}  // namespace kvn::platform
