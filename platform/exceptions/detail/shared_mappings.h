// The layer's own shared mappings of machine-folder files (the byte-range lock
// table, a pipe's free-instance word, the registry's store.sync, the named objects'
// records), watched for a cut. Another process may truncate such a file while it is
// mapped here (Linux lets any account that may write it do so); the next access to
// a page past the new end raises SIGBUS, which would end the process. The fault
// handler (signals.cpp) first asks this table: a SIGBUS inside a watched range puts
// private zero pages over the whole range, marks the mapping as cut and returns, so
// the faulting instruction is retried on the zero page. Code that uses a watched
// mapping checks its cut mark after each access and stops trusting the mapping once
// it is set (what it does then is its own: a lock table says "locks possible", a
// store remakes its file...).
//
// A caller's own view of a named mapping (MapViewOfFile) is not watched: a fault
// there is dispatched as an exception, as before.
#pragma once

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>

namespace kvn::platform::detail {

// Watches the mapping [base, base + length) (base as mmap returned it; `protection`
// as it was mapped with). `cut` is set to true from the fault handler when the range
// was cut and replaced with zero pages; it must outlive the watch. Returns the slot
// to pass to unwatch_shared_mapping, or -1 when the table is full: the caller then
// treats the mapping as it would one it could not have.
int watch_shared_mapping(void* base, std::size_t length, std::atomic<bool>* cut,
                         int protection = PROT_READ | PROT_WRITE);

// Ends the watch of a slot (-1 is ignored). Called before the range is unmapped:
// once it returns, the fault handler never touches the range again (it waits,
// briefly, for a handler of another thread that is replacing the range).
void unwatch_shared_mapping(int slot);

// For the fault handler only: when `signal_number` is a SIGBUS other than a
// misaligned access at an address inside a watched range, replaces the range with
// private zero pages of the same protection, marks it cut and answers true (the
// handler then returns and the access is retried). False otherwise. Uses atomics
// and system calls only: no lock, no allocation.
bool mend_cut_shared_mapping(int signal_number, const siginfo_t& info);

// How many ranges can be watched at once.
inline constexpr int kMaxWatchedMappings = 4096;

}  // namespace kvn::platform::detail
