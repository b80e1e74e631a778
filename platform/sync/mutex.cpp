#include "platform/sync/mutex.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/base/detail/per_thread.h"
#include "platform/base/errors.h"

namespace kvn::platform {

namespace {

namespace owner_word = detail::mutex_owner_word;
using detail::word_of;

constexpr int foreign_owner_recheck_ms = 100;

// The mutexes a thread owns: abandoned when the thread ends, before its handle is
// signalled, by swapping each one's owner word from the thread's own to `abandoned`.
// The list keeps no hold of a mutex (as Windows' owner holds no reference): the last
// CloseHandle of a mutex destroys it, owned or not, and a named one's name is free at
// once; an entry whose mutex is gone is passed over. A named mutex another process
// still holds stays owned by the thread, which that process's waits find gone (by
// thread id and start time) once it ends. The thread that ends the process keeps them
// through the exit handlers (per_thread.h), as a live owner: other threads' waits wait
// for it, and its own releases succeed; the process's end leaves words naming a thread
// that is gone, which the next wait takes for abandoned. A child's copy of the forking
// thread's list swaps nothing: the child's thread has a word of its own.
class owned_mutexes {
 public:
  ~owned_mutexes() {
    const auto me = detail::known_own_owner_word();
    if (!me) return;
    for (auto& entry : owned_) {
      // Held only while its word is swapped: a close on another thread meanwhile leaves
      // the last hold (and the record's let-go) to this one.
      const std::shared_ptr<void> kept = entry.owner.lock();
      if (!kept) continue;
      detail::sync_storage storage = entry.storage;
      storage.owner = kept;
      std::uint64_t expected = *me;
      if (word_of(storage.state->owner)
              .compare_exchange_strong(expected, owner_word::abandoned, std::memory_order_seq_cst))
        detail::notify_state(storage);
    }
  }
  void add(const detail::sync_storage& storage) {
    // Entries of mutexes closed since are dropped as the list changes.
    std::erase_if(owned_, [](const entry& e) { return e.owner.expired(); });
    entry made{storage.owner, storage};
    made.storage.owner.reset();
    owned_.push_back(std::move(made));
  }
  void remove(const detail::sync_state* state) {
    for (auto it = owned_.begin(); it != owned_.end(); ++it) {
      if (it->storage.state == state && !it->owner.expired()) {
        owned_.erase(it);
        return;
      }
    }
  }
  // Whether the thread's list has the live mutex whose state is at `state`.
  bool has(const detail::sync_state* state) const {
    return std::any_of(owned_.begin(), owned_.end(),
                       [&](const entry& e) { return e.storage.state == state && !e.owner.expired(); });
  }

 private:
  // The storage's own hold is not kept (`storage.owner` is empty): `owner` only tells
  // whether the mutex still exists in this process.
  struct entry {
    std::weak_ptr<void> owner;
    detail::sync_storage storage;
  };
  std::vector<entry> owned_;
};

owned_mutexes& thread_owned_mutexes() { return detail::per_thread<owned_mutexes>::get(); }

}  // namespace

waitable::acquire_result mutex_object::look(object_look& look) {
  detail::sync_state& s = state();
  const detail::own_word_result me = detail::own_owner_word();
  if (me.error != 0) {
    // Without its own start time the thread has no word that others would not take
    // for a gone owner.
    look.error = me.error;
    return acquire_result::failed;
  }
  auto owner = word_of(s.owner);
  auto recursion = word_of(s.recursion);
  std::uint64_t seen = owner.load(std::memory_order_seq_cst);
  acquire_result result = acquire_result::not_signalled;
  bool taken = false;
  for (;;) {
    if (seen == me.word) {
      recursion.fetch_add(1, std::memory_order_relaxed);
      result = acquire_result::acquired;
      break;
    }
    bool abandoned = seen == owner_word::abandoned;
    if (seen != owner_word::free && !abandoned) {
      // Another thread's: an unnamed mutex's owner is a thread of this process, which
      // abandons it when it ends; a named one's may have died with its process, which
      // nothing reports, so it is looked for and looked at again soon.
      if (!storage().named()) break;
      const std::optional<bool> gone = detail::owner_gone(seen);
      if (!gone || !*gone) {
        if (detail::named_looks_again()) look.recheck_ms = foreign_owner_recheck_ms;
        break;
      }
      abandoned = true;
    }
    // Exactly the word judged is swapped: a word that changed meanwhile is judged anew.
    if (owner.compare_exchange_strong(seen, me.word, std::memory_order_seq_cst)) {
      recursion.store(1, std::memory_order_relaxed);
      result = abandoned ? acquire_result::abandoned : acquire_result::acquired;
      taken = true;
      break;
    }
  }
  if (storage().damaged()) {
    look.error = detail::damaged_error;
    return acquire_result::failed;
  }
  if (taken) thread_owned_mutexes().add(storage());
  return result;
}

DWORD mutex_object::release() {
  detail::sync_state& s = state();
  const auto me = detail::known_own_owner_word();
  auto owner = word_of(s.owner);
  auto recursion = word_of(s.recursion);
  std::uint64_t seen = owner.load(std::memory_order_seq_cst);
  if (storage().damaged()) return detail::damaged_error;
  if (!me || seen != *me) return ERROR_NOT_OWNER;
  const std::uint32_t held = recursion.load(std::memory_order_relaxed);
  if (held > 1) {
    recursion.store(held - 1, std::memory_order_relaxed);
    return storage().damaged() ? detail::damaged_error : ERROR_SUCCESS;
  }
  // The count goes to 0 before the word is free (the swap orders it before the next
  // owner's 1).
  recursion.store(0, std::memory_order_relaxed);
  const bool freed = owner.compare_exchange_strong(seen, owner_word::free, std::memory_order_seq_cst);
  if (storage().damaged()) return detail::damaged_error;
  if (!freed) return ERROR_NOT_OWNER;
  thread_owned_mutexes().remove(&s);
  notify();
  return ERROR_SUCCESS;
}

namespace {

HANDLE open_mutex(LPCWSTR name, named_disposition how, bool initial_owner) {
  detail::own_word_result me;
  if (initial_owner) {
    me = detail::own_owner_word();
    if (me.error != 0) return fail_with(me.error, HANDLE{nullptr});
  }
  bool owned_now = false;
  auto opened = detail::open_sync_state(name, named_kind::mutex, how, [&](detail::sync_state& s) {
    if (initial_owner) {
      s.owner = me.word;
      s.recursion = 1;
      owned_now = true;
    }
  });
  if (opened.error) return fail_with(opened.error, HANDLE{nullptr});
  if (owned_now) {
    thread_owned_mutexes().add(opened.storage);
  } else if (opened.existed) {
    // A named mutex this thread owned, closed here while another process kept it: the
    // thread still owns it, and abandons it when it ends.
    const auto known = detail::known_own_owner_word();
    if (known && word_of(opened.storage.state->owner).load(std::memory_order_seq_cst) == *known &&
        !thread_owned_mutexes().has(opened.storage.state))
      thread_owned_mutexes().add(opened.storage);
  }
  HANDLE handle = handle_table::instance().insert(std::make_shared<mutex_object>(std::move(opened.storage)));
  SetLastError(opened.existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

}  // namespace kvn::platform

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name) {
  return kvn::platform::inheritable_as_asked(
      kvn::platform::open_mutex(name, kvn::platform::named_disposition::open_or_create, initial_owner != FALSE),
      attributes);
}

HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name, DWORD flags, DWORD) {
  if (flags & ~CREATE_MUTEX_INITIAL_OWNER) return kvn::platform::fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  return CreateMutexW(attributes, (flags & CREATE_MUTEX_INITIAL_OWNER) != 0, name);
}

HANDLE OpenMutexW(DWORD, BOOL inherit_handle, LPCWSTR name) {
  using namespace kvn::platform;
  if (name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
  HANDLE handle = open_mutex(name, named_disposition::open_existing, false);
  if (handle) SetLastError(ERROR_SUCCESS);
  return inheritable_as_asked(handle, inherit_handle);
}

BOOL ReleaseMutex(HANDLE mutex) {
  using namespace kvn::platform;
  auto object = handle_table::instance().get_as<mutex_object>(mutex);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (const DWORD error = object->release(); error != ERROR_SUCCESS) return fail_with(error, FALSE);
  return TRUE;
}
