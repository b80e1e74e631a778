// The shared table of lock counts: a file of the machine's objects folder mapped by
// every process.
#include "platform/files/detail/lock_census.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "platform/base/detail/per_machine.h"
#include "platform/base/detail/shared_file.h"
#include "platform/files/detail/gate_file.h"

namespace kvn::platform::detail {
namespace {

constexpr std::size_t kBuckets = 4096;
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// The mapped counters; null when the table can't be used (every query then says
// locks are possible).
constexpr auto kTableSize = static_cast<off_t>(kBuckets * sizeof(std::uint32_t));

// The table of the current machine, mapped while the process uses that machine.
struct mapped_table {
  std::atomic<std::uint32_t>* counters = nullptr;
  mapped_table() {
    // Opened as the gate files are: through a descriptor of objects/, following no link
    // at either name, and given to the folder's owner when this process made it in a
    // machine of another uid.
    const int fd = open_gate_file("byte_range_locks.table", 0666).fd;
    if (fd < 0) return;
    struct stat st {};
    // A fresh table grows to its size full of zeros; one already there is never shrunk.
    // Its blocks are reserved before it is mapped (a count stored where the file has a
    // hole faults on a full disk), which also fills in the holes of a table an earlier
    // build made: without them the table is not used, and every query says locks are
    // possible.
    if (::fstat(fd, &st) != 0 || (st.st_size < kTableSize && ::ftruncate(fd, kTableSize) != 0) ||
        reserve_blocks(fd, 0, kTableSize) != 0) {
      ::close(fd);
      return;
    }
    void* base = ::mmap(nullptr, static_cast<std::size_t>(kTableSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base != MAP_FAILED) counters = static_cast<std::atomic<std::uint32_t>*>(base);
  }
  mapped_table(const mapped_table&) = delete;
  mapped_table& operator=(const mapped_table&) = delete;
  ~mapped_table() {
    if (counters != nullptr) ::munmap(counters, static_cast<std::size_t>(kTableSize));
  }
};

std::atomic<std::uint32_t>* table() {
  static auto& table = make_per_machine<mapped_table>([] { return new mapped_table(); });
  return table.get().counters;
}

}  // namespace

std::uint32_t lock_bucket_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return no_lock_bucket;
  const std::uint64_t identity = static_cast<std::uint64_t>(st.st_ino) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<std::uint64_t>(st.st_dev) * 0xC2B2AE3D27D4EB4Full;
  return static_cast<std::uint32_t>((identity >> 32) % kBuckets);
}

void count_lock(std::uint32_t bucket) {
  if (bucket == no_lock_bucket) return;
  if (auto* counters = table()) counters[bucket].fetch_add(1, std::memory_order_seq_cst);
}

void uncount_lock(std::uint32_t bucket) {
  if (bucket == no_lock_bucket) return;
  if (auto* counters = table()) counters[bucket].fetch_sub(1, std::memory_order_seq_cst);
}

bool locks_possible(std::uint32_t bucket) {
  if (bucket == no_lock_bucket) return true;
  auto* counters = table();
  return counters == nullptr || counters[bucket].load(std::memory_order_seq_cst) != 0;
}

}  // namespace kvn::platform::detail
