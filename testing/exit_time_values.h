// Values that code at exit reads: a table of rows, each a value a function makes
// once per process. A child of the test binary reads its row's value during its
// main (so that whatever holds it is made then), hooks a reader that reads it again
// at exit, says the first value and returns normally; the exit reader says the
// second. The parent runs one child per row and expects a clean exit (a sanitizer
// report ends the child with 1) and the same value twice.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace kvn::testing {

struct exit_time_row {
  const char* name;
  std::string (*read)();
};

// The text of a string read unit by unit in this code through the reference the
// function returned (not copied by the library first), so that a read of freed
// memory is seen.
inline std::string units_through(const std::wstring& text) {
  const wchar_t* units = text.data();
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<unsigned>(units[i]);
    if (unit >= 0x20 && unit < 0x7f)
      out += static_cast<char>(unit);
    else
      out += "\\u{" + std::to_string(unit) + "}";
  }
  return out;
}

// Child side: argv[1] names the row. `hook_exit_reader` arranges for the row's
// value to be read and said at exit; it is called before the first read.
template <std::size_t N>
int exit_time_child(const exit_time_row (&rows)[N], int argc, char** argv,
                    void (*hook_exit_reader)(const exit_time_row& row)) {
  if (argc < 2) return 2;
  for (const exit_time_row& row : rows) {
    if (std::strcmp(row.name, argv[1]) != 0) continue;
    hook_exit_reader(row);
    child_say("main " + row.read());
    return 0;
  }
  return 3;
}

// The exit reader of rows whose value is held by a namespace-scope object of a
// library without an exit list of its own (the platform layer): an exit handler
// registered by an initializer of the test binary that runs before every global of
// ordinary priority, where each such object is built and its destruction
// registered; the C runtime therefore runs the reader after it has destroyed them.
// A test file defines the initializer once:
//   kvn::testing::early_exit_handler hook __attribute__((init_priority(101)));
// and passes &hook_early_exit_reader to exit_time_child.
inline const exit_time_row* early_exit_row = nullptr;

inline void say_early_exit_row() {
  if (early_exit_row != nullptr) child_say("exit " + early_exit_row->read());
}

inline void hook_early_exit_reader(const exit_time_row& row) { early_exit_row = &row; }

struct early_exit_handler {
  early_exit_handler() { std::atexit(&say_early_exit_row); }
};

// Parent side: one run of `child` per row.
template <std::size_t N>
void expect_same_value_at_exit(const char* child, const exit_time_row (&rows)[N]) {
  for (const exit_time_row& row : rows) {
    SCOPED_TRACE(row.name);
    auto process = child_process::start(child, {row.name});
    std::vector<std::string> lines;
    while (auto line = process.read_line(std::chrono::seconds(60))) lines.push_back(*line);
    EXPECT_EQ(process.wait_for(std::chrono::seconds(60)), 0);
    if (lines.size() != 2 || lines[0].rfind("main ", 0) != 0 || lines[1].rfind("exit ", 0) != 0) {
      ADD_FAILURE() << "expected a line from main and one from exit: " << ::testing::PrintToString(lines);
      continue;
    }
    EXPECT_EQ(lines[1].substr(5), lines[0].substr(5));
  }
}

}  // namespace kvn::testing
