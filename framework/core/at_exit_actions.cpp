#include "framework/core/at_exit_actions.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <vector>

#include "framework/core/critical_section.h"
#include "framework/core/dump_request.h"
#include "framework/core/exceptions.h"
#include "framework/core/main_exit_list.h"
#include "platform/base/errors.h"
#include "platform/sync/event.h"
#include "platform/base/handle_table.h"

namespace kvn::lifetime::impl {

namespace {

constexpr std::uint32_t kHostLevel = 200000;

std::atomic<at_exit_action_node_base*> g_head{nullptr};
std::atomic<HANDLE> g_exit_event{nullptr};
std::atomic<bool> g_registered{false};
std::atomic<host_exit_registrar> g_registrar{nullptr};

// The levels registered with the host program's exit connector.
class host_exit_registrations {
 public:
  void add_longevity(std::uint32_t longevity) {
    threading::critical_section_lock hold(lock_);
    if (longevity >= kHostLevel) {
      if (std::find(registered_.begin(), registered_.end(), longevity) != registered_.end()) return;
      registered_.push_back(longevity);
      if (!register_longevity(longevity)) return;
    }
    retry_failed();
  }

  void on_host_exit() {
    std::vector<std::shared_ptr<void>> cookies;
    std::uint32_t level;
    {
      threading::critical_section_lock hold(lock_);
      if (registered_.empty()) return;
      auto highest = std::max_element(registered_.begin(), registered_.end());  // first of equals
      level = *highest;
      registered_.erase(highest);
      if (registered_.empty()) cookies = std::move(cookies_);
    }
    cookies.clear();
    at_exit_actions::run(level);
  }

  std::vector<std::uint32_t> registered() {
    threading::critical_section_lock hold(lock_);
    return registered_;
  }
  std::vector<std::uint32_t> failed() {
    threading::critical_section_lock hold(lock_);
    return failed_;
  }

 private:
  // Called under the lock.
  bool register_longevity(std::uint32_t longevity) {
    std::shared_ptr<void> cookie;
    try {
      host_exit_registrar registrar = g_registrar.load();
      if (registrar == nullptr) throw std::runtime_error("the host program exports no exit connector");
      cookie = registrar(std::function<void()>(&at_exit_actions::on_host_exit), longevity - kHostLevel);
    } catch (const std::exception&) {
      cookie.reset();
    }
    if (!cookie) {
      failed_.push_back(longevity);
      return false;
    }
    cookies_.push_back(std::move(cookie));
    return true;
  }

  void retry_failed() {
    while (!failed_.empty()) {
      std::uint32_t longevity = failed_.back();
      failed_.pop_back();
      if (!register_longevity(longevity)) return;  // put back on the failed list
    }
  }

  threading::critical_section lock_;
  std::vector<std::uint32_t> registered_;
  std::vector<std::uint32_t> failed_;
  std::vector<std::shared_ptr<void>> cookies_;
};

std::atomic<host_exit_registrations*> g_host{nullptr};

host_exit_registrations& host_registrations() {
  host_exit_registrations* current = g_host.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  auto fresh = std::make_unique<host_exit_registrations>();
  if (g_host.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  return *current;
}

HANDLE exit_event() {
  HANDLE event = g_exit_event.load(std::memory_order_acquire);
  if (event != nullptr) return event;
  HANDLE fresh = CreateEventW(nullptr, TRUE, at_exit_actions::exit_started.load() ? TRUE : FALSE, nullptr);
  if (fresh == nullptr) throw kvn::exceptions::error(static_cast<int>(GetLastError()), "Cannot create event");
  if (g_exit_event.compare_exchange_strong(event, fresh, std::memory_order_acq_rel)) return fresh;
  CloseHandle(fresh);
  return event;
}

void close_exit_event() {
  if (HANDLE event = g_exit_event.exchange(nullptr)) CloseHandle(event);
}

void destroy_host_registrations() { delete g_host.exchange(nullptr); }

void final_run() {
  at_exit_actions::runtime_exit_started = true;
  at_exit_actions::run(0);
}

}  // namespace

std::atomic<bool> at_exit_actions::exit_started{false};
std::atomic<bool> at_exit_actions::runtime_exit_started{false};

void set_host_exit_registrar(host_exit_registrar registrar) noexcept { g_registrar.store(registrar); }

void at_exit_actions::add(std::unique_ptr<at_exit_action_node_base> node) {
  const std::uint32_t longevity = node->GetLongevity();
  at_exit_action_node_base* raw = node.release();
  at_exit_action_node_base* head = g_head.load(std::memory_order_acquire);
  do {
    raw->next = head;
  } while (!g_head.compare_exchange_weak(head, raw, std::memory_order_acq_rel, std::memory_order_acquire));
  register_to_c_atexit();
  host_registrations().add_longevity(longevity);
}

void at_exit_actions::run(std::uint32_t threshold) {
  exit_started = true;
  SetEvent(exit_event());
  for (;;) {
    at_exit_action_node_base* head = g_head.load(std::memory_order_acquire);
    if (head == nullptr) return;
    at_exit_action_node_base* best = head;
    at_exit_action_node_base* best_previous = nullptr;
    for (at_exit_action_node_base *previous = head, *node = head->next; node != nullptr;
         previous = node, node = node->next) {
      if (node->GetLongevity() > best->GetLongevity()) {
        best = node;
        best_previous = previous;
      }
    }
    if (best->GetLongevity() < threshold) return;
    if (best_previous != nullptr) {
      best_previous->next = best->next;
    } else if (!g_head.compare_exchange_strong(head, best->next, std::memory_order_acq_rel)) {
      // Nodes were pushed meanwhile: unlink from the link that now points to it.
      at_exit_action_node_base* link = g_head.load(std::memory_order_acquire);
      while (link->next != best) link = link->next;
      link->next = best->next;
    }
    std::unique_ptr<at_exit_action_node_base> owned(best);
    owned->next = nullptr;
    try {
      owned->Run();
    } catch (const std::exception& e) {
      kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, "Atexit action throws exception!", &e);
    }
  }
}

void at_exit_actions::register_to_c_atexit() {
  if (g_registered.exchange(true)) return;
  // The C runtime calls these in reverse order: the final run first.
  std::atexit(&close_exit_event);
  std::atexit(&destroy_host_registrations);
  std::atexit(&final_run);
  kvn::main::impl::at_exit_action_node::push([] { at_exit_actions::run(0); });
}

std::vector<std::uint32_t> at_exit_actions::registered_longevities() { return host_registrations().registered(); }
std::vector<std::uint32_t> at_exit_actions::failed_longevities() { return host_registrations().failed(); }

void at_exit_actions::on_host_exit() { host_registrations().on_host_exit(); }

}  // namespace kvn::lifetime::impl

extern "C" void on_korvane_dll_unload() { kvn::lifetime::impl::at_exit_actions::run(100000); }
