// Monitor hooks: observers registered with a router are called for every message
// it routes, with a handling record that says which handlers were reached, which
// one ran and how long the handling took. A monitor's cookie removes it and waits
// for its running calls (not when released from inside one of them, nor when the
// wait would close a ring of releases, running_calls.h).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/recursive_shared_mutex.h"
#include "framework/event_routing/routing_parameters.h"
#include "framework/event_routing/running_calls.h"
#include "framework/serialization/record.h"
#include "framework/tasklib/keep_registered.h"

namespace Json {
class Value;
}

namespace kvn::serialization {
class IDataHolder;
}

namespace kvn::event_routing {

using DataHolderPtr = std::shared_ptr<const kvn::serialization::IDataHolder>;

namespace monitor {

inline constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

struct handler_info {
  std::int32_t pathLevel = -1;
  std::string description;
};

struct timed_handler_info {
  std::int32_t pathLevel = -1;
  std::string description;
  double durationSec = not_measured;
  double cpuSec = not_measured;
};

struct event_handling_info_2 {
  RoutingParameters attributes;
  std::vector<handler_info> handlers;
  std::optional<handler_info> handlerInfo;
  double cpuSec = not_measured;
  double durationSec = not_measured;
};

enum class request_handling_phase : std::int32_t {
  beforeHandling = 0,
  localHandlers = 1,
  allHandlers = 2,
  fallbackHandlers = 3,
  finished = 4,
  redirectionHandlers = 5,
  rpc = 6,
};

// The name the phase has in the records' JSON form; "" for an unknown value.
const char* request_handling_phase_name(request_handling_phase phase) noexcept;

// The phase's value and name tables, filled in the order of the enumerators; one
// process-wide instance (a lifetime singleton of longevity 10) is made on first use.
struct request_handling_phase_ConversionMaps;

struct request_handling_info_3 {
  RoutingParameters attributes;
  request_handling_phase phase = request_handling_phase::beforeHandling;
  std::optional<timed_handler_info> activeHandler;
  std::optional<timed_handler_info> handledBy;
  std::vector<timed_handler_info> notHandledBy;
  double durationSec = not_measured;
  double cpuSec = not_measured;
};

struct snowball_handling_info_3 {
  RoutingParameters attributes;
  std::optional<timed_handler_info> activeHandler;
  std::vector<timed_handler_info> handledBy;
  double durationSec = not_measured;
  double cpuSec = not_measured;
};

}  // namespace monitor
}  // namespace kvn::event_routing

// The forms of the handling information (monitor_forms.cpp). Binary: the members
// in declaration order (an optional as a presence byte and its entry, a sequence
// as a u32 count and its entries, times as 8-byte doubles, the phase as 4 bytes).
// JSON: an object with one member per field; times are reals, NaN written and read
// as null; a handler entry's null "pathLevel" reads as -1; the phase is {"value",
// "name"} ("name" left out for a value without one) and reads from null (0), a
// number, a name or such an object.
namespace kvn::serialization {
template <>
struct record_traits<kvn::event_routing::monitor::handler_info> {
  using T = kvn::event_routing::monitor::handler_info;
  static constexpr const char* type_name = "struct kvn::event_routing::monitor::handler_info";
  static constexpr auto fields = std::make_tuple(field("pathLevel", &T::pathLevel), field("description", &T::description));
};
template <>
struct record_traits<kvn::event_routing::monitor::timed_handler_info> {
  using T = kvn::event_routing::monitor::timed_handler_info;
  static constexpr const char* type_name = "struct kvn::event_routing::monitor::timed_handler_info";
  static constexpr auto fields =
      std::make_tuple(field("pathLevel", &T::pathLevel), field("description", &T::description),
                      field("durationSec", &T::durationSec), field("cpuSec", &T::cpuSec));
};
template <>
struct record_traits<kvn::event_routing::monitor::event_handling_info_2> {
  using T = kvn::event_routing::monitor::event_handling_info_2;
  static constexpr const char* type_name = "struct kvn::event_routing::monitor::event_handling_info_2";
  static constexpr auto fields =
      std::make_tuple(field("attributes", &T::attributes), field("handlers", &T::handlers),
                      field("handlerInfo", &T::handlerInfo), field("cpuSec", &T::cpuSec),
                      field("durationSec", &T::durationSec));
};
template <>
struct record_traits<kvn::event_routing::monitor::request_handling_info_3> {
  using T = kvn::event_routing::monitor::request_handling_info_3;
  static constexpr const char* type_name = "struct kvn::event_routing::monitor::request_handling_info_3";
  static constexpr auto fields =
      std::make_tuple(field("attributes", &T::attributes), field("phase", &T::phase),
                      field("activeHandler", &T::activeHandler), field("handledBy", &T::handledBy),
                      field("notHandledBy", &T::notHandledBy), field("durationSec", &T::durationSec),
                      field("cpuSec", &T::cpuSec));
};
template <>
struct record_traits<kvn::event_routing::monitor::snowball_handling_info_3> {
  using T = kvn::event_routing::monitor::snowball_handling_info_3;
  static constexpr const char* type_name = "struct kvn::event_routing::monitor::snowball_handling_info_3";
  static constexpr auto fields =
      std::make_tuple(field("attributes", &T::attributes), field("activeHandler", &T::activeHandler),
                      field("handledBy", &T::handledBy), field("durationSec", &T::durationSec),
                      field("cpuSec", &T::cpuSec));
};
template <>
struct type_name_traits<kvn::event_routing::monitor::request_handling_phase> {
  static constexpr const char* name = "enum kvn::event_routing::monitor::request_handling_phase";
};
template <>
struct json_form_traits<kvn::event_routing::monitor::handler_info> {
  static Json::Value to_json(const kvn::event_routing::monitor::handler_info& value);
  static void from_json(const Json::Value& json, kvn::event_routing::monitor::handler_info& value);
};
template <>
struct json_form_traits<kvn::event_routing::monitor::timed_handler_info> {
  static Json::Value to_json(const kvn::event_routing::monitor::timed_handler_info& value);
  static void from_json(const Json::Value& json, kvn::event_routing::monitor::timed_handler_info& value);
};
template <>
struct json_form_traits<kvn::event_routing::monitor::request_handling_phase> {
  static Json::Value to_json(kvn::event_routing::monitor::request_handling_phase value);
  static void from_json(const Json::Value& json, kvn::event_routing::monitor::request_handling_phase& value);
};
}  // namespace kvn::serialization

namespace kvn::event_routing {
namespace monitor {

// Seconds between two thread time samples: wall clock from the performance
// counter, processor time from the thread's cycles (NaN when a frequency is
// unknown).
struct measured_span {
  double durationSec = not_measured;
  double cpuSec = not_measured;
};

// A span that starts when it is made.
class span_timer {
 public:
  span_timer() noexcept;
  measured_span elapsed() const noexcept;

 private:
  std::uint64_t counter_;
  std::uint64_t cycles_;
};

}  // namespace monitor

using EventMonitorSignature = void(const std::string&, const DataHolderPtr&, const RoutingParameters&,
                                   const monitor::event_handling_info_2&);
using RequestMonitorSignature = void(const std::string&, const DataHolderPtr&, const DataHolderPtr&,
                                     const DataHolderPtr&, const RoutingParameters&,
                                     const monitor::request_handling_info_3&, std::exception_ptr);
using SnowballMonitorSignature = void(const std::string&, const DataHolderPtr&, const DataHolderPtr&,
                                      const DataHolderPtr&, const RoutingParameters&,
                                      const monitor::snowball_handling_info_3&, std::exception_ptr);

// Logs a failed monitor removal (module tag "tasks", as the cookies of the task
// library do).
void LogMonitorRemovalFailure(const std::exception& failure) noexcept;

// The monitors of one router (always owned by a shared_ptr).
template <typename Sig>
class MonitorHandlers : public std::enable_shared_from_this<MonitorHandlers<Sig>> {
 public:
  using callback_type = std::function<Sig>;

  struct MonitorWeakData {
    std::shared_ptr<kvn::threading::recursive_shared_mutex> lock;
    std::weak_ptr<callback_type> callback;
  };

  // Appends the monitor; its cookie removes it. Throws std::bad_weak_ptr (and
  // adds nothing) when the list is not owned by a shared_ptr.
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterMonitorHandler(callback_type callback) {
    entry made{std::make_shared<kvn::threading::recursive_shared_mutex>(),
               std::make_shared<callback_type>(std::move(callback))};
    std::weak_ptr<MonitorHandlers> list = this->shared_from_this();
    const callback_type* key = made.callback.get();
    auto cookie = kvn::tasklib::make_reg_cookie([list, key] {
      try {
        if (auto owner = list.lock()) owner->Unregister(key);
      } catch (const std::exception& failure) {
        LogMonitorRemovalFailure(failure);
      }
    });
    kvn::threading::recursive_write_guard hold(lock_);
    monitors_.push_back(std::move(made));
    return cookie;
  }

  // The monitors registered now, held weakly.
  std::vector<MonitorWeakData> GetMonitors() {
    std::vector<MonitorWeakData> snapshot;
    kvn::threading::recursive_read_guard hold(lock_);
    snapshot.reserve(monitors_.size());
    for (const auto& e : monitors_) snapshot.push_back({e.lock, e.callback});
    return snapshot;
  }

  // Calls every monitor of `snapshot` that is still registered, in order. A
  // throwing monitor ends the calls for this message (the exception leaves).
  template <typename... Args>
  static void CallMonitors(const std::vector<MonitorWeakData>& snapshot, Args&&... args) {
    for (const auto& element : snapshot) {
      kvn::threading::recursive_read_guard running(*element.lock);
      if (auto callback = element.callback.lock()) {
        const impl::running_call call(*element.lock);
        (*callback)(args...);
      }
    }
  }

 private:
  struct entry {
    std::shared_ptr<kvn::threading::recursive_shared_mutex> lock;
    std::shared_ptr<callback_type> callback;
  };

  void Unregister(const callback_type* key) {
    std::optional<entry> removed;
    {
      kvn::threading::recursive_write_guard hold(lock_);
      for (auto& e : monitors_) {
        if (e.callback.get() != key) continue;
        removed = std::move(e);
        if (&e != &monitors_.back()) e = std::move(monitors_.back());
        monitors_.pop_back();
        break;
      }
    }
    if (!removed) return;
    impl::ReleaseAfterRunningCalls(*removed->lock, [&removed] { removed->callback.reset(); });
  }

  kvn::threading::recursive_shared_mutex lock_;
  std::vector<entry> monitors_;
};

}  // namespace kvn::event_routing
