// Mutexes: recursive, owned by a thread, unnamed or named (shared between the
// processes of the machine, platform/sync/named_objects.h). The owner is one word of
// the mutex's state (detail/sync_state.h): the owning thread's id and the low 32 bits
// of that thread's own start time, or free, or "abandoned". A wait takes the mutex by
// compare-and-swap of that word from free (or from "abandoned", answering
// WAIT_ABANDONED once) to its own thread's word; no lock is held by any call. A thread
// that ends owning mutexes swaps each word to "abandoned". A waiter that finds the
// word naming a thread that is gone (no /proc/<tid>/stat, a zombie, or another start
// time: its process died, even by SIGKILL) swaps exactly the word it judged for its
// own and answers WAIT_ABANDONED; a /proc read that fails otherwise (out of
// descriptors...) leaves the owner live. A forked child's thread has a word of its
// own: it neither owns nor releases what the forking thread owns.
// Differences from Windows: a waiter in another process notices a killed owner
// within 100 ms (the owner's death is checked, not reported); a thread id given out
// again within one clock tick of its owner's death may hide that death; a thread that
// can't read its own start time fails its waits on mutexes (WAIT_FAILED with the
// read's error, as does a create with an initial owner); access masks are not
// checked.
#pragma once

#include "platform/sync/detail/sync_state.h"
#include "platform/base/win_types.h"

constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;
constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x1;

namespace kvn::platform {

class mutex_object final : public detail::sync_object {
 public:
  using sync_object::sync_object;
  object_kind kind() const override { return object_kind::mutex; }
  acquire_result look(object_look& look) override;

  // Releases one acquisition by the calling thread: ERROR_SUCCESS, ERROR_NOT_OWNER when
  // it does not own the mutex, ERROR_INVALID_HANDLE when a named mutex's shared state is
  // damaged.
  DWORD release();
};

}  // namespace kvn::platform

// Creates or opens a mutex; an existing name sets ERROR_ALREADY_EXISTS and opens it
// (initial_owner is then ignored). Null with the last error on failure.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD desired_access);
// Null with ERROR_FILE_NOT_FOUND when absent.
HANDLE OpenMutexW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex (with
// ERROR_INVALID_HANDLE when a named mutex's shared record is damaged).
BOOL ReleaseMutex(HANDLE mutex);
