// Files of the machine folder that the layer maps, cut short (truncated to 0) by
// another process while they are in use: the access that follows reads zeros and the
// user of the mapping sees the cut, instead of the process ending with a bus error.
// Each case runs in a child process, so that a bus error ends the child only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/exceptions/detail/shared_mappings.h"
#include "platform/exceptions/exception.h"
#include "testing/child_process.h"

namespace {

using kvn::testing::child_process;
using kvn::testing::child_say;
namespace detail = kvn::platform::detail;

// A read the compiler can't drop or check first.
std::uint32_t read_word(const void* address) {
  std::uint32_t value;
  asm volatile("movl (%1), %0" : "=r"(value) : "r"(address) : "memory");
  return value;
}

std::vector<std::string> read_all(child_process& child) {
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  return lines;
}

// Maps a two-page file of nonzero bytes shared, watched unless `watch` is false
// (argv[1] "watched" or "unwatched" or "unwatched-after"), cuts the file to 0 and
// reads both pages.
KVN_TEST_CHILD(cut_mapping) {
  const std::string mode = argc > 1 ? argv[1] : "watched";
  char path[] = "/tmp/kvn-cut-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 2;
  ::unlink(path);
  const std::size_t length = 2 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<char> ones(length, 1);
  if (::write(fd, ones.data(), length) != static_cast<ssize_t>(length)) return 2;
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return 2;
  std::atomic<bool> cut{false};
  int slot = -1;
  if (mode != "unwatched") slot = detail::watch_shared_mapping(base, length, &cut);
  if (mode != "unwatched" && slot < 0) return 3;
  if (mode == "unwatched-after") detail::unwatch_shared_mapping(slot);
  child_say("before " + std::to_string(read_word(base)) + " cut " + (cut.load() ? "yes" : "no"));
  if (::ftruncate(fd, 0) != 0) return 2;
  const std::uint32_t first = read_word(base);
  const std::uint32_t second = read_word(static_cast<char*>(base) + length - 4);
  child_say("after " + std::to_string(first) + " " + std::to_string(second) + " cut " + (cut.load() ? "yes" : "no"));
  // The zero pages are private: a store lands there and the file stays cut.
  *static_cast<volatile std::uint32_t*>(base) = 5;
  struct stat st {};
  ::fstat(fd, &st);
  child_say("stored " + std::to_string(read_word(base)) + " file size " + std::to_string(st.st_size));
  if (mode == "watched") detail::unwatch_shared_mapping(slot);
  ::munmap(base, length);
  return 0;
}

TEST(CutSharedMapping, AWatchedRangeCutUnderAReaderReadsZerosAndIsMarkedCut) {
  auto child = child_process::start("cut_mapping", {"watched"});
  EXPECT_EQ(read_all(child), (std::vector<std::string>{"before 16843009 cut no", "after 0 0 cut yes",
                                                       "stored 5 file size 0"}));
  EXPECT_EQ(child.wait(), 0);
}

TEST(CutSharedMapping, AnUnwatchedOrNoLongerWatchedRangeIsDispatchedAsAnInPageError) {
  for (const char* mode : {"unwatched", "unwatched-after"}) {
    SCOPED_TRACE(mode);
    auto child = child_process::start("cut_mapping", {mode});
    EXPECT_EQ(read_all(child), (std::vector<std::string>{"before 16843009 cut no"}));
    EXPECT_EQ(child.wait(), kvn::platform::exit_status_for_exception(EXCEPTION_IN_PAGE_ERROR));
  }
}

}  // namespace
