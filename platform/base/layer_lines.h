// The layer's own lines on the standard error, "<area>: <text>": what a call met that its
// error code can't tell (a refused file, a lock held past its limit and by whom). Each line
// is one write, so the lines of several threads and processes never run into each other,
// and nothing of any scope is used, so a thread may say one at exit. A line ends only at
// its own newline: what it names (a folder's entry, an account, a process's name, which
// another account or process chose) is written as_one_line.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kvn::platform {

// `text` with every control character (the bytes below 0x20 and 0x7f, and U+0080-U+009F,
// the pairs C2 80 to C2 9F) written "\xNN" with its code in two lowercase hex digits, and a
// backslash written "\\", so that it holds no line end nor anything a terminal acts on,
// and reads back unambiguously. Every other byte stays as it is, invalid UTF-8 included.
std::string as_one_line(std::string_view text);

// Says "<area>: <text>" as_one_line, then a newline.
void say_line(const char* area, const std::string& text);

// Says "<area>: <text>" once per process for each `key` of `area`: a line a retried call
// would say again at each try. At most 1024 keys of an area are kept; past that the area's
// are forgotten and its lines may be said again, rather than the memory grow without a bound.
void say_line_once(const char* area, const std::string& key, const std::string& text);
// The same with the text made by `text()` only where the line is said: a look the line
// needs (a lock's holder) is made once per key, not at every try.
void say_line_once(const char* area, const std::string& key, const std::function<std::string()>& text);

namespace detail {

// For tests: `hook` runs in the thread that made the table of lines said once, with the
// table's lock, right after other threads can find the table; null for none.
void set_said_lines_made_hook_for_testing(void (*hook)(std::mutex& lock));
// For tests: the next line said once makes a new table (the one before is left, never
// freed: a thread may still use it).
void forget_said_lines_for_testing();

}  // namespace detail

}  // namespace kvn::platform
