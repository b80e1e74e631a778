// The layer's own lines on the standard error, "<area>: <text>": what a call met that its
// error code can't tell (a refused file, a lock held past its limit and by whom). Each line
// is one write, so the lines of several threads and processes never run into each other,
// and nothing of any scope is used, so a thread may say one at exit.
#pragma once

#include <string>

namespace kvn::platform {

// Says "<area>: <text>".
void say_line(const char* area, const std::string& text);

// Says "<area>: <text>" once per process for each `key` of `area`: a line a retried call
// would say again at each try. At most 1024 keys of an area are kept; past that the area's
// are forgotten and its lines may be said again, rather than the memory grow without a bound.
void say_line_once(const char* area, const std::string& key, const std::string& text);

}  // namespace kvn::platform
