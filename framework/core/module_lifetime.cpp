/*
 * Keeps the process's one registry of module objects together with the ordered callbacks run at
 * teardown. The registry is built on first request and passes callback work to a separately owned
 * list, which cookies refer back to weakly. A callback's record moves from pending to done just
 * before it runs and stays there until its cookie is released. Registry and list each guard their
 * containers with their own critical section, and callbacks run after the list's section is left.
 */
#include "framework/core/module_lifetime.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <utility>

#include "framework/core/fatal.h"
#include "platform/sync/sync_init_once.h"

namespace kvn::mi {
namespace {

class section_lock {
 public:
  explicit section_lock(CRITICAL_SECTION& section) noexcept : section_(&section) { EnterCriticalSection(section_); }
  ~section_lock() { unlock(); }
  void unlock() noexcept {
    // Swapping in null lets a caller unlock early without the destructor leaving the section
    // twice.
    if (section_ != nullptr) LeaveCriticalSection(std::exchange(section_, nullptr));
  }
  section_lock(const section_lock&) = delete;
  section_lock& operator=(const section_lock&) = delete;

 private:
  CRITICAL_SECTION* section_;
};

INIT_ONCE registry_once = INIT_ONCE_STATIC_INIT;
std::shared_ptr<IModuleLifetime>* registry_cell = nullptr;

}  // namespace

ModuleDestructions::ModuleDestructions() { InitializeCriticalSection(&section_); }
ModuleDestructions::~ModuleDestructions() { DeleteCriticalSection(&section_); }

destruction_callback_cookie ModuleDestructions::Register(std::function<void()> callback, void* context,
                                                         std::int32_t priority) {
  // Ids start at 1 because Unregister treats 0 as an empty cookie; the increment is atomic as it
  // happens before locking.
  std::int32_t id = std::atomic_ref<std::int32_t>(next_id_).fetch_add(1) + 1;
  {
    section_lock lock(section_);
    // Binary search for the first record whose priority is not greater.
    auto first = pending_.begin();
    auto count = static_cast<std::ptrdiff_t>(pending_.size());
    // With priorities 30, 20, 20, 10 pending and a new 20, the search tests indexes 2, 1 and 0 and
    // settles on index 1, ahead of both equals.
    while (count > 0) {
      auto step = count / 2;
      auto middle = std::next(first, step);
      if (middle->priority > priority) {
        first = std::next(middle);
        count -= step + 1;
      } else {
        count = step;
      }
    }
    pending_.insert(first, record{callback, context, id, priority});
  }
  return destruction_callback_cookie{id, weak_from_this()};
}

bool ModuleDestructions::run_first(std::int32_t& ran_id) {
  section_lock lock(section_);
  if (pending_.empty()) return false;
  done_.push_back(pending_.front());
  pending_.pop_front();
  // The call uses a copy, since a callback may release its own cookie, which erases the record
  // while it runs.
  std::function<void()> callback = done_.back().callback;
  ran_id = done_.back().id;
  lock.unlock();
  if (callback) callback();
  return true;
}

void ModuleDestructions::Unregister(destruction_callback_cookie& cookie) {
  if (cookie.id == 0) return;
  section_lock lock(section_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->id != cookie.id) continue;
    if (!run_on_release_) {
      // Moved out so that the callback's captured state is destroyed on return, after the section
      // is left.
      std::function<void()> dropped = std::move(it->callback);
      pending_.erase(it);
      cookie.id = 0;
      cookie.owner.reset();
      lock.unlock();
      return;
    }
    lock.unlock();
    std::int32_t ran = 0;
    // With ids 1, 2, 3 at priorities 30, 20, 10, releasing 2 runs 1, then 2, and leaves 3 pending.
    while (ran != cookie.id && run_first(ran)) {
    }
    return;
  }
  for (auto it = done_.begin(); it != done_.end(); ++it) {
    if (it->id != cookie.id) continue;
    std::function<void()> dropped = std::move(it->callback);
    done_.erase(it);
    cookie.id = 0;
    cookie.owner.reset();
    lock.unlock();
    return;
  }
  throw kvn::exceptions::error("Callback not found");
}

void ModuleDestructions::RunAll() {
  std::int32_t ran = 0;
  // The list is read afresh each round, so a callback registered by a running one is run as well.
  while (run_first(ran)) {
  }
}

ModuleLifetime::ModuleLifetime() : destructions_(std::make_shared<ModuleDestructions>()) {
  InitializeCriticalSection(&section_);
}

ModuleLifetime::~ModuleLifetime() {
  if (destructions_) {
    destructions_->RunAll();
    destructions_.reset();
  }
  own_cookie_.reset();
  DeleteCriticalSection(&section_);
}

destruction_callback_cookie ModuleLifetime::RegisterDestructionCallback(std::function<void()> callback, void* context,
                                                                        std::int32_t priority) {
  if (!destructions_) throw kvn::exceptions::fatal("Module destructions already run");
  return destructions_->Register(std::move(callback), context, priority);
}

void ModuleLifetime::UnregisterDestructionCallback(destruction_callback_cookie& cookie) {
  if (destructions_) destructions_->Unregister(cookie);
}

void ModuleLifetime::RegisterModule(IExportable* module) {
  section_lock lock(section_);
  // The key is the address of the IExportable part, which may differ from the whole object's;
  // IsModuleRegistered must be given the same address.
  if (!modules_.insert(static_cast<const void*>(module)).second) {
    lock.unlock();
    throw kvn::exceptions::fatal("Module is being registered for the second time");
  }
}

bool ModuleLifetime::IsModuleRegistered(const void* module) {
  section_lock lock(section_);
  return modules_.count(module) != 0;
}

std::shared_ptr<IModule> ModuleLifetime::AcquireModule(std::function<std::shared_ptr<IModule>()> acquire) {
  auto function = std::move(acquire);
  // No lock is held here, because acquiring can construct a ModuleWrapper, which calls
  // RegisterModule.
  return function();
}

bool ModuleLifetime::IsModuleInUse(IExportable*, const void*) { return false; }

void ModuleLifetime::RunDestructionCallbacks() {
  if (!destructions_) return;
  destructions_->RunAll();
  destructions_.reset();
}

void ModuleLifetime::SetRunCallbacksOnRelease() {
  if (destructions_) destructions_->SetRunOnRelease();
}

std::shared_ptr<IModuleLifetime> GetModuleLifetimeLib() {
  BOOL pending = FALSE;
  if (!InitOnceBeginInitialize(&registry_once, 0, &pending, nullptr)) std::abort();
  if (pending) {
    auto* cell = new std::shared_ptr<IModuleLifetime>(std::make_shared<ModuleLifetimeLib>());
    std::atomic_ref<std::shared_ptr<IModuleLifetime>*>(registry_cell).store(cell, std::memory_order_release);
    if (!InitOnceComplete(&registry_once, 0, nullptr)) std::abort();
  }
  auto* cell = std::atomic_ref<std::shared_ptr<IModuleLifetime>*>(registry_cell).load(std::memory_order_acquire);
  // The once flag stays complete after release, so a null cell means the registry is gone and is
  // not rebuilt.
  if (cell == nullptr) throw kvn::exceptions::fatal(static_cast<int>(0xC0000005u), "Singleton already destroyed");
  return *cell;
}

namespace detail {
void ReleaseModuleLifetimeLib() noexcept {
  // Clearing the cell first makes a repeated call harmless; callers still holding a reference keep
  // the registry alive.
  delete std::atomic_ref<std::shared_ptr<IModuleLifetime>*>(registry_cell).exchange(nullptr);
}
}  // namespace detail

}  // namespace kvn::mi
