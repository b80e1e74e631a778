/*
 * Keeps counting semaphores whose count and maximum sit in a sync state that other processes may
 * share and change at the same moment. Waiters take one unit through look, and release gives units
 * back; both clamp the count they read, swap in the new one atomically and fail when the state is
 * damaged. The API functions check their arguments, reach the object through the handle table and
 * report failures as the last error.
 */
#include "platform/sync/semaphore.h"

#include "platform/base/errors.h"

namespace kvn::platform {

using detail::word_of;

namespace {

// A count another process left outside [0, maximum] is taken as clamped into it.
std::int32_t clamped(std::int32_t count, std::int32_t maximum) {
  return count < 0 ? 0 : count > maximum ? maximum : count;
}

}  // namespace

// Takes one unit if there is one. With a maximum of 5 and a word of 9, the count is taken as 5 and
// 4 is stored, which also brings the word back into range. A failed swap reloads seen, and the
// loop decides afresh.
waitable::acquire_result semaphore_object::look(object_look& look) {
  detail::sync_state& s = state();
  auto count = word_of(s.count);
  std::int32_t seen = count.load(std::memory_order_seq_cst);
  acquire_result result = acquire_result::not_signalled;
  for (;;) {
    // A maximum below 1 tells nothing of what the count was: damage.
    const std::int32_t maximum = word_of(s.maximum).load(std::memory_order_relaxed);
    if (maximum < 1) {
      result = acquire_result::failed;
      break;
    }
    const std::int32_t available = clamped(seen, maximum);
    if (available == 0) break;
    // Taken by the compare-and-swap of the word read for one less.
    if (count.compare_exchange_weak(seen, available - 1, std::memory_order_seq_cst)) {
      result = acquire_result::acquired;
      break;
    }
  }
  // Checked after the loop, so that a count read or taken from a record found damaged by now is
  // reported as a failure, not as a normal answer.
  if (result == acquire_result::failed || storage().damaged()) {
    look.error = detail::damaged_error;
    return acquire_result::failed;
  }
  return result;
}

bool semaphore_object::release(LONG count, LONG* previous, DWORD& error) {
  detail::sync_state& s = state();
  auto word = word_of(s.count);
  std::int32_t seen = word.load(std::memory_order_seq_cst);
  std::int32_t before = 0;
  for (;;) {
    const std::int32_t maximum = word_of(s.maximum).load(std::memory_order_relaxed);
    if (maximum < 1 || storage().damaged()) {
      error = detail::damaged_error;
      return false;
    }
    if (count <= 0) {
      error = ERROR_INVALID_PARAMETER;
      return false;
    }
    before = clamped(seen, maximum);
    // Added in 64 bits because 1 + 2147483647 would overflow 32. With a maximum of 5 and 3
    // available, releasing 2 stores 5, while releasing 3 fails and adds nothing.
    if (static_cast<std::int64_t>(before) + count > maximum) {
      error = ERROR_TOO_MANY_POSTS;
      return false;
    }
    if (word.compare_exchange_weak(seen, before + count, std::memory_order_seq_cst)) break;
  }
  if (storage().damaged()) {
    error = detail::damaged_error;
    return false;
  }
  if (previous) *previous = before;
  notify();
  return true;
}

namespace {

HANDLE open_semaphore(LPCWSTR name, named_disposition how, LONG initial, LONG maximum) {
  auto opened = detail::open_sync_state(name, named_kind::semaphore, how, [&](detail::sync_state& s) {
    s.count = initial;
    s.maximum = maximum;
  });
  if (opened.error) return fail_with(opened.error, HANDLE{nullptr});
  HANDLE handle = handle_table::instance().insert(std::make_shared<semaphore_object>(std::move(opened.storage)));
  // Set on success too: this is how the caller of a create tells a new semaphore from one that was
  // already there.
  SetLastError(opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

}  // namespace kvn::platform

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count, LPCWSTR name) {
  using namespace kvn::platform;
  if (initial_count < 0 || maximum_count < 1 || initial_count > maximum_count)
    return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  return inheritable_as_asked(open_semaphore(name, named_disposition::open_or_create, initial_count, maximum_count),
                              attributes);
}

HANDLE OpenSemaphoreW(DWORD, BOOL inherit_handle, LPCWSTR name) {
  using namespace kvn::platform;
  if (name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  // The counts 0 and 1 have no effect here: open_existing creates nothing that they could
  // initialise.
  HANDLE handle = open_semaphore(name, named_disposition::open_existing, 0, 1);
  // Replaces the ERROR_ALREADY_EXISTS that open_semaphore leaves after opening an existing object.
  if (handle) SetLastError(ERROR_SUCCESS);
  return inheritable_as_asked(handle, inherit_handle);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LONG* previous_count) {
  using namespace kvn::platform;
  auto object = handle_table::instance().get_as<semaphore_object>(semaphore);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  DWORD error = 0;
  if (!object->release(release_count, previous_count, error)) return fail_with(error, FALSE);
  return TRUE;
}
