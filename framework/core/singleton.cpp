/*
 * Coordinates the threads that create, read and destroy one shared object. begin_creation picks a
 * single creator and gives the others a counted event to wait on; set_created publishes the result
 * and then wakes them. The published slot holds null, an object or the failure marker, while the
 * monitor holds null before creation, an event during it and the same marker once it is over,
 * whether or not it succeeded.
 */
#include "framework/core/singleton.h"

#include "framework/core/fatal.h"
#include "framework/core/global_lock.h"
#include "framework/core/lifetime_exceptions.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/base/handle_table.h"
#include "platform/sync/wait.h"

namespace kvn::lifetime::impl {

struct creation_event {
  std::atomic<LONG> references;
  HANDLE event;
};

namespace {

char g_marker;

template <typename T>
std::atomic_ref<T> atomic(T& value) {
  return std::atomic_ref<T>(value);
}

}  // namespace

void* failure_marker() noexcept { return &g_marker; }

void release_creation_event(creation_event* event) noexcept {
  if (event == nullptr) return;
  if (event->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    CloseHandle(event->event);
    delete event;
  }
}

void wait_for_creation(creation_event* event) noexcept { WaitForSingleObject(event->event, INFINITE); }

// Drops the event left from an earlier round. True makes the caller the creator; false with an
// event means wait for it, and false with null means creation is over.
bool lifetime_creation_monitor_holder::begin_creation(creation_event*& event) {
  global_lock hold;
  release_creation_event(std::exchange(event, nullptr));
  void* current = atomic(monitor).load();
  if (current != nullptr && current != failure_marker()) {
    event = static_cast<creation_event*>(current);
    // Counted under global_lock, which set_created also holds when it drops the monitor's
    // reference, so the event can't be deleted between the load and this increment.
    event->references.fetch_add(1, std::memory_order_relaxed);
  }
  if (current != nullptr) return false;
  HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (handle == nullptr) throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Cannot create event");
  atomic(monitor).store(new creation_event{{1}, handle});
  return true;
}

void lifetime_creation_monitor_holder::set_created(void*& published, void* object) {
  // Published before SetEvent, so that woken threads find the result.
  atomic(published).exchange(object);
  global_lock hold;
  void* current = atomic(monitor).load();
  if (current == nullptr || current == failure_marker())
    throw kvn::exceptions::fatal(std::string("kvn::lifetime::impl::lifetime_creation_monitor_holder::set_created"));
  auto* event = static_cast<creation_event*>(current);
  SetEvent(event->event);
  release_creation_event(event);
  atomic(monitor).store(failure_marker());
}

void lifetime_object_base::check_static_storage() const {
  // Static storage is zeroed before constructors run, so a non-zero word shows that the object
  // lies elsewhere.
  if (guard_word_ != 0)
    throw kvn::exceptions::fatal(std::string(
        "lifetime_object must be allocated on static memory (static or global variable or member of such a "
        "variable)."));
}

void* lifetime_object_base::get_untyped() const {
  void* object = atomic(const_cast<void*&>(published_)).load(std::memory_order_acquire);
  // Null is read as destroyed, so creation must have finished before this call.
  if (object == nullptr) throw object_already_destroyed();
  if (object == failure_marker()) {
    if (std::exception_ptr* failure = atomic(const_cast<std::exception_ptr*&>(failure_)).load())
      std::rethrow_exception(*failure);
    throw object_creation_error();
  }
  return object;
}

bool lifetime_object_base::has_object() const noexcept {
  void* object = atomic(const_cast<void*&>(published_)).load(std::memory_order_acquire);
  return object != nullptr && object != failure_marker();
}

void* lifetime_object_base::take_for_destruction() noexcept {
  delete atomic(failure_).exchange(nullptr);
  void* object = atomic(published_).load();
  // A failed slot stays failed.
  while (object != nullptr && object != failure_marker()) {
    // A failed exchange reloads `object` and the loop tests it again. Only one caller can swap a
    // given object for null, so it is handed out for destruction once.
    if (atomic(published_).compare_exchange_weak(object, nullptr)) return object;
  }
  return nullptr;
}

}  // namespace kvn::lifetime::impl
