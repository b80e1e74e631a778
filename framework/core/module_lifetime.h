// The process's module lifetime registry: which module objects exist, the
// acquisition of a module for module interfaces, and prioritised module
// destruction callbacks held through cookies.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>

#include "framework/core/destruction_callback_cookie.h"
#include "framework/core/module_exportable.h"
#include "platform/sync/sync_critical_section.h"

namespace kvn::mi {

// The prioritised destruction callbacks: pending ones ordered from the highest
// priority down (the newest first among equals), run ones kept until released.
class ModuleDestructions : public destruction_callback_owner,
                           public std::enable_shared_from_this<ModuleDestructions> {
 public:
  ModuleDestructions();
  ~ModuleDestructions() override;

  // Releases `cookie`: drops a pending callback uncalled, or, when run on release
  // is set, runs the pending callbacks up to and including it. Throws
  // kvn::exceptions::error "Callback not found" for an unknown id.
  void Unregister(destruction_callback_cookie& cookie) override;
  destruction_callback_cookie Register(std::function<void()> callback, void* context, std::int32_t priority);
  // Runs every pending callback, highest priority first, with no lock held.
  void RunAll();
  void SetRunOnRelease() noexcept { run_on_release_ = true; }

 private:
  struct record {
    std::function<void()> callback;
    void* context;
    std::int32_t id;
    std::int32_t priority;
  };
  // Moves the first pending record to the done list and runs it; false when none
  // was pending. Sets `ran_id` to the id of the record run.
  bool run_first(std::int32_t& ran_id);

  CRITICAL_SECTION section_;
  std::int32_t next_id_ = 0;
  std::list<record> pending_;
  std::list<record> done_;
  bool run_on_release_ = false;
};

class IModuleLifetime {
 public:
  virtual ~IModuleLifetime() = default;
  virtual destruction_callback_cookie RegisterDestructionCallback(std::function<void()> callback, void* context,
                                                                  std::int32_t priority) = 0;
  virtual void UnregisterDestructionCallback(destruction_callback_cookie& cookie) = 0;
  virtual void RegisterModule(IExportable* module) = 0;
  virtual bool IsModuleRegistered(const void* module) = 0;
  virtual std::shared_ptr<IModule> AcquireModule(std::function<std::shared_ptr<IModule>()> acquire) = 0;
  virtual bool IsModuleInUse(IExportable* exportable, const void* module) = 0;
  virtual void RunDestructionCallbacks() = 0;
  virtual void SetRunCallbacksOnRelease() = 0;
};

class ModuleLifetime : public IModuleLifetime {
 public:
  ModuleLifetime();
  ~ModuleLifetime() override;
  ModuleLifetime(const ModuleLifetime&) = delete;
  ModuleLifetime& operator=(const ModuleLifetime&) = delete;

  destruction_callback_cookie RegisterDestructionCallback(std::function<void()> callback, void* context,
                                                          std::int32_t priority) override;
  void UnregisterDestructionCallback(destruction_callback_cookie& cookie) override;
  // Throws kvn::exceptions::fatal when the module is already registered.
  void RegisterModule(IExportable* module) override;
  bool IsModuleRegistered(const void* module) override;
  std::shared_ptr<IModule> AcquireModule(std::function<std::shared_ptr<IModule>()> acquire) override;
  bool IsModuleInUse(IExportable* exportable, const void* module) override;
  void RunDestructionCallbacks() override;
  void SetRunCallbacksOnRelease() override;
  virtual void DiscardCallback(std::function<void()> callback) = 0;

 private:
  bool flag_a_ = false;
  std::shared_ptr<ModuleDestructions> destructions_;
  bool flag_b_ = true;
  std::set<const void*> modules_;
  CRITICAL_SECTION section_;
  destruction_callback_cookie own_cookie_;
};

class ModuleLifetimeLib final : public ModuleLifetime {
 public:
  void DiscardCallback(std::function<void()> callback) override { (void)callback; }
};

// The process's registry, made once; after the process released it, throws
// kvn::exceptions::fatal 0xC0000005 "Singleton already destroyed".
std::shared_ptr<IModuleLifetime> GetModuleLifetimeLib();

namespace detail {
// Drops the process's reference to the registry. Called at exit by the static
// initialization's slot module_lifetime_registry (framework/core/static_init.cpp),
// after the at-exit list's final run, so that modules can still be acquired there.
void ReleaseModuleLifetimeLib() noexcept;
}  // namespace detail

}  // namespace kvn::mi
