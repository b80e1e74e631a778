// Lines of the product's shared log file, written by every process of the product under
// one named mutex.
#pragma once

namespace pipelane {

// Appends one line "[time] [info   ] [user    ] [module  ] IPC > " + the printf-style
// message (%S for wide text). False when the mutex isn't had within 2000 ms or the file
// can't be opened; never throws.
bool WriteIpcLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pipelane
