// The process's exit order: every lifetime singleton and every registered exit
// action is a node with a longevity, and a run executes the nodes from the
// highest longevity down to a threshold (0 at process exit, 100000 when a product
// module is unloaded). The list is lock-free, so nodes can be added from any
// thread at any moment, also while a run is going on. Longevities of 200000 and
// more are also registered with the host program's exit connector (priority
// longevity - 200000), so that the levels of every module of the process run
// interleaved in priority order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"

namespace kvn::lifetime {

class at_exit_action_node_base {
 public:
  virtual ~at_exit_action_node_base() = default;
  virtual std::uint32_t GetLongevity() const = 0;
  virtual void Run() = 0;

  // The list's link; owned by the list once the node is added.
  at_exit_action_node_base* next = nullptr;
};

// A node that runs `Action` (a callable without arguments) at its longevity.
template <typename Action>
class at_exit_action_node final : public at_exit_action_node_base {
 public:
  at_exit_action_node(std::uint32_t longevity, Action action) : longevity_(longevity), action_(std::move(action)) {}
  std::uint32_t GetLongevity() const override { return longevity_; }
  void Run() override { action_(); }

 private:
  std::uint32_t longevity_;
  Action action_;
};

template <typename Action>
std::unique_ptr<at_exit_action_node_base> create_at_exit_action_node(std::uint32_t longevity, Action action) {
  return std::make_unique<at_exit_action_node<Action>>(longevity, std::move(action));
}

namespace impl {

// Registers a callback with the host program's exit connector for this image at
// `priority`; returns the cookie whose release unregisters it, or null. May throw
// (for example when the host exports no connector). The process-local storage
// installs it at start-up; until then no connector exists.
using host_exit_registrar = std::shared_ptr<void> (*)(std::function<void()> callback, unsigned priority);
void set_host_exit_registrar(host_exit_registrar registrar) noexcept;

class at_exit_actions {
 public:
  // Exit processing has begun (set by the first run).
  static std::atomic<bool> exit_started;
  // The C runtime's exit processing has begun (set just before the final run).
  static std::atomic<bool> runtime_exit_started;

  // Takes ownership of `node` and adds it; registers its level with the host.
  static void add(std::unique_ptr<at_exit_action_node_base> node);
  // Runs and deletes every node of longevity >= threshold, highest first, most
  // recently added first among equals. Throws kvn::exceptions::error "Cannot
  // create event" (with the last error) before running anything when the exit
  // event can't be created. An action that throws a std::exception requests a
  // dump and the run goes on.
  static void run(std::uint32_t threshold);
  // Hooks the list into the C runtime's exit processing and the main program's
  // exit list; acts once per process.
  static void register_to_c_atexit();

  // The levels registered with the host and those whose registration failed (to
  // be retried), in registration order.
  static std::vector<std::uint32_t> registered_longevities();
  static std::vector<std::uint32_t> failed_longevities();
  // Called by the host's exit store, highest priority first: runs this image's
  // nodes down to the highest level still registered.
  static void on_host_exit();
};

}  // namespace impl
}  // namespace kvn::lifetime

// Runs the framework's exit actions of longevity 100000 and above (exported).
extern "C" void on_korvane_dll_unload();
