// What the crash handler needs of the process watcher.
//
// `IProcessWatcher` is the interface a watcher is reached through from any image of
// the process (its pointer is published in the process storage under
// `published_watcher_name`). `IOwnedProcessWatcher` adds what the handler that owns
// a watcher calls: start, stop and whether its thread runs. The handler gets its
// own watcher from `MakeProcessWatcher` when it is constructed; the watcher calls
// back into the crash guard only through the owner it was made with.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/base/win_types.h"

namespace kvn::crashguard {

class ICrashGuardModule;

inline constexpr const char* published_watcher_name = "kvn::crashguard::ProcessWatcher::Singleton::v1";

class IProcessWatcher {
 public:
  virtual ~IProcessWatcher() = default;
  // (add, thread id; 0 = calling thread) -> the new registration count (0 when none).
  virtual std::uint32_t WatchThread(bool add, DWORD thread_id) = 0;
  // (add, related thread id, thread id; 0 = calling thread) -> the new count (0 when the thread is not watched).
  virtual std::uint32_t MarkThreadActivity(bool add, std::int32_t related_thread_id, DWORD thread_id) = 0;
};

class IOwnedProcessWatcher : public IProcessWatcher {
 public:
  // Whether the watcher's thread runs.
  virtual bool IsRunning() const = 0;
  // Starts the watcher with the install flags and the thread that installed the
  // crash guard; throws kvn::exceptions::error 4317 "Already running" when it runs.
  virtual void Begin(std::uint32_t flags, DWORD main_thread_id) = 0;
  // Sets the stop event and joins the thread; nothing when it does not run.
  virtual void Stop() = 0;
};

// The watcher of a crash handler whose module is `owner`.
std::unique_ptr<IOwnedProcessWatcher> MakeProcessWatcher(ICrashGuardModule& owner);

}  // namespace kvn::crashguard
