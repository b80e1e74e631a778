/*
 * Keeps, for each system thread, the stack of cancellation scopes it is running, and answers
 * questions about cancellation from it. push and pop maintain the stack; the other operations walk
 * it from the calling thread. The stacks live in one map under a lock, but each thread remembers
 * where its own is, so repeated lookups take no lock. At the end stands the process-wide record,
 * which prefers an object exported by an already loaded library over its own.
 */
#include "framework/tasklib/this_task_cancellation.h"

#include <algorithm>
#include <atomic>

#include "framework/core/singleton.h"
#include "platform/threads/thread.h"
#include "platform/sync/wait.h"

namespace kvn::tasklib::cancelation_ifc_impl {

// Each branch casts to exactly the interface whose id was asked for, because callers cast the
// void* straight back to that type.
void* this_task_cancellation::query_interface(const interface_id& id) {
  if (id == this_task_cancellation_ifc_3::id) return static_cast<this_task_cancellation_ifc_3*>(this);
  if (id == this_task_cancellation_ifc_2::id) return static_cast<this_task_cancellation_ifc_2*>(this);
  if (id == this_task_cancellation_ifc::id) return static_cast<this_task_cancellation_ifc*>(this);
  if (id == versioned_ifc::id) return static_cast<versioned_ifc*>(this);
  return nullptr;
}

namespace {

// Starts at 1 so that the serial 0 of a thread's fresh record matches no object.
std::atomic<std::uint64_t> next_serial{1};

// Where the calling thread's scopes are in the map of the object with `serial`.
// A thread's entry is created and erased only by that thread (push and pop), and
// map nodes don't move, so the thread can keep the address and skip the
// process-wide lock on every later lookup.
struct remembered_scopes {
  std::uint64_t serial = 0;
  std::vector<cancellation_ifc*>* scopes = nullptr;
};
// Holds one object's answer per thread. A thread that alternates between two objects goes back to
// the locked lookup at each switch.
thread_local remembered_scopes t_remembered;

}  // namespace

this_task_cancellation::this_task_cancellation() : serial_(next_serial.fetch_add(1)) {}

void this_task_cancellation::remember_own_scopes(std::vector<cancellation_ifc*>* scopes) noexcept {
  t_remembered = {serial_, scopes};
}

// A missing entry is remembered as null too. That stays correct because only a push on this same
// thread can create the entry, and push updates the record.
std::vector<cancellation_ifc*>* this_task_cancellation::own_scopes() {
  if (t_remembered.serial == serial_) return t_remembered.scopes;
  std::vector<cancellation_ifc*>* own = nullptr;
  {
    kvn::threading::critical_section_lock guard(lock_);
    auto found = scopes_.find(GetCurrentThreadId());
    if (found != scopes_.end()) own = &found->second;
  }
  remember_own_scopes(own);
  return own;
}

void this_task_cancellation::push(cancellation_ifc* scope) {
  std::vector<cancellation_ifc*>* own = own_scopes();
  if (own == nullptr) {
    {
      kvn::threading::critical_section_lock guard(lock_);
      // The lock covers the map insertion only; the vector belongs to this thread and is changed
      // outside it.
      own = &scopes_[GetCurrentThreadId()];  // map nodes stay where they are
    }
    remember_own_scopes(own);
  }
  own->push_back(scope);
}

// The argument is ignored and the last scope is dropped, so pushes and pops on a thread must nest
// strictly.
void this_task_cancellation::pop(cancellation_ifc*) {
  std::vector<cancellation_ifc*>* own = own_scopes();
  if (own == nullptr) return;
  // Only this thread reads or changes its vector; the map itself changes, under
  // the lock, only when the last scope goes.
  if (own->size() > 1) {
    own->pop_back();
    return;
  }
  {
    kvn::threading::critical_section_lock guard(lock_);
    auto found = scopes_.find(GetCurrentThreadId());
    if (found != scopes_.end()) scopes_.erase(found);
  }
  // The erased vector's address must be forgotten, or the next lookup would follow a dangling
  // pointer.
  remember_own_scopes(nullptr);
}

cancellation_ifc* this_task_cancellation::outermost() {
  auto* own = own_scopes();
  return own == nullptr || own->empty() ? nullptr : own->front();
}

cancellation_ifc* this_task_cancellation::innermost() {
  auto* own = own_scopes();
  return own == nullptr || own->empty() ? nullptr : own->back();
}

// The entry goes away with its last scope, so having one at all means that something is running.
bool this_task_cancellation::in_runnable() { return own_scopes() != nullptr; }

bool this_task_cancellation::is_canceled() {
  auto* own = own_scopes();
  if (own == nullptr) return false;
  // One cancelled scope is enough: cancelling an outer runnable also counts for whatever runs
  // inside it.
  return std::any_of(own->begin(), own->end(), [](cancellation_ifc* scope) { return scope->is_canceled(); });
}

bool this_task_cancellation::cancel_innermost() {
  cancellation_ifc* scope = innermost();
  return scope != nullptr && scope->cancel();
}

void this_task_cancellation::add_callback_to_all(cancellation_callback* callback) {
  if (auto* own = own_scopes())
    for (cancellation_ifc* scope : *own) scope->add_cancellation_callback(callback);
}

void this_task_cancellation::remove_callback_from_all(cancellation_callback* callback) {
  if (auto* own = own_scopes())
    for (cancellation_ifc* scope : *own) scope->remove_cancellation_callback(callback);
}

// With a sleeper, the answer comes from asking all the scopes again, not from the sleeper's own
// result, since a scope other than the sleeping thread may have been cancelled.
bool this_task_cancellation::sleep(std::uint32_t milliseconds) {
  if (is_canceled()) return true;
  if (sleep_ifc* sleeper = get_sleep()) {
    sleeper->sleep(milliseconds);
    return is_canceled();
  }
  Sleep(milliseconds);
  return false;
}

sleep_ifc* this_task_cancellation::get_sleep() {
  if (auto* own = own_scopes())
    for (cancellation_ifc* scope : *own)
      if (void* sleeper = scope->query_interface(sleep_ifc::id)) return static_cast<sleep_ifc*>(sleeper);
  return nullptr;
}

bool this_task_cancellation::contains(cancellation_ifc* scope) {
  auto* own = own_scopes();
  return own != nullptr && std::find(own->begin(), own->end(), scope) != own->end();
}

this_task_cancellation_instance::this_task_cancellation_instance() {
  // Only a library some other component has already loaded is used; none is
  // loaded by this.
  HMODULE module = nullptr;
  // With flags 0 this call adds a reference to the library, which keeps `foreign` usable until the
  // destructor gives the reference back.
  if (GetModuleHandleExW(0, L"tasks.dll", &module) && module != nullptr) {
    library = module;
    using getter = this_task_cancellation_ifc* (*)();
    if (auto export_address = GetProcAddress(module, "get_this_taskcancellation"))
      foreign = reinterpret_cast<getter>(export_address)();
  }
}

this_task_cancellation_instance::~this_task_cancellation_instance() {
  if (library != nullptr) FreeLibrary(library);
}

this_task_cancellation_instance& get_this_task_cancellation_instance() {
  static kvn::lifetime::basic_singleton<this_task_cancellation_instance, kvn::lifetime::const_longevity_traits<200>>
      instance;
  return instance.get();
}

}  // namespace kvn::tasklib::cancelation_ifc_impl
