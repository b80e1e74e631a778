// ThreadDebuggerProcess: the thread's tracer from /proc, read with system calls only.
#include <fcntl.h>
#include <unistd.h>

#include "platform/debug/debug.h"

namespace {

// Reads the start of a /proc status file into `buffer` (terminated): its length, or 0.
std::size_t read_status(const char* path, char* buffer, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t have = 0;
  while (have + 1 < size) {
    const ssize_t got = ::read(fd, buffer + have, size - 1 - have);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  buffer[have] = '\0';
  return have;
}

// The number after "\n<field>:" (tabs and blanks skipped); 0 when absent.
DWORD field_value(const char* text, const char* field) {
  for (const char* line = text; *line != '\0';) {
    const char* f = field;
    const char* c = line;
    while (*f != '\0' && *c == *f) ++f, ++c;
    if (*f == '\0' && *c == ':') {
      ++c;
      while (*c == '\t' || *c == ' ') ++c;
      DWORD value = 0;
      while (*c >= '0' && *c <= '9') value = value * 10 + static_cast<DWORD>(*c++ - '0');
      return value;
    }
    while (*line != '\0' && *line != '\n') ++line;
    if (*line == '\n') ++line;
  }
  return 0;
}

}  // namespace

DWORD kvn::platform::ThreadDebuggerProcess() {
  // The fields needed come early in the file: only the thread's name (15 bytes at
  // most, each escaped to 4 at most) comes before them.
  char text[1024];
  if (read_status("/proc/thread-self/status", text, sizeof text) == 0) return 0;
  const DWORD tracer = field_value(text, "TracerPid");
  if (tracer == 0) return 0;
  // "/proc/<tracer>/status": a thread's id names it there too.
  char path[32] = "/proc/";
  char digits[12];
  int count = 0;
  for (DWORD rest = tracer; rest != 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
  std::size_t at = 6;
  while (count > 0) path[at++] = digits[--count];
  for (const char* tail = "/status"; *tail != '\0'; ++tail) path[at++] = *tail;
  path[at] = '\0';
  if (read_status(path, text, sizeof text) == 0) return 0;
  return field_value(text, "Tgid");
}
