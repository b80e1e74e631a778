#include "framework/tasklib/basic_task.h"

#include <array>
#include <cstddef>
#include <typeinfo>

#include "framework/core/module_exportable.h"
#include "framework/core/text_conversion.h"
#include "framework/tasklib/canceled_exception.h"
#include "framework/tasklib/cancellation_registration.h"
#include "framework/tasklib/detail/task_log.h"
#include "framework/tasklib/detail/thread_description.h"
#include "framework/tasklib/ended_state_ifc.h"
#include "framework/tasklib/task_container.h"
#include "framework/tasklib/task_processor_ifc.h"
#include "framework/tasklib/tasks_core_module.h"
#include "framework/tasklib/tasks_module_access.h"
#include "framework/tasklib/this_task_cancellation.h"
#include "platform/threads/thread.h"
#include "platform/threads/thread_native.h"

namespace kvn::tasklib {
namespace {
constexpr const char* task_source_id = "A3F81C52";

// Set once the calling thread's description buffer is gone. A thread's
// thread-local objects go when it ends (the main thread's before the static
// objects at exit), and the destructors of those made earlier may still run
// tasks: these build their description in a string of their own.
constinit thread_local bool t_description_buffer_gone = false;

struct description_buffer {
  std::wstring text;
  ~description_buffer() { t_description_buffer_gone = true; }
};

// The buffer each thread keeps for its task descriptions: a worker running task
// after task reuses its memory.
std::wstring& thread_description_buffer() {
  thread_local description_buffer buffer;
  return buffer.text;
}
}  // namespace

cancellation_ifc* get_cancellation(task_ifc& task) noexcept {
  // The cross-cast searches the class tree of the task's type. Within objects of
  // one most-derived type the two sub-objects are always the same distance apart,
  // so each thread keeps the answer for the last few types it saw.
  struct cast_entry {
    const std::type_info* type = nullptr;
    std::ptrdiff_t offset = 0;
    bool found = false;
  };
  constexpr std::size_t cache_size = 4;
  thread_local std::array<cast_entry, cache_size> cache;
  thread_local std::size_t next_slot = 0;
  const std::type_info* type = &typeid(task);
  char* const at = reinterpret_cast<char*>(&task);
  for (const cast_entry& entry : cache)
    if (entry.type == type) return entry.found ? reinterpret_cast<cancellation_ifc*>(at + entry.offset) : nullptr;
  cancellation_ifc* cast = dynamic_cast<cancellation_ifc*>(&task);
  cast_entry& slot = cache[next_slot];
  next_slot = (next_slot + 1) % cache_size;
  slot.type = type;
  slot.found = cast != nullptr;
  slot.offset = cast != nullptr ? reinterpret_cast<char*>(cast) - at : 0;
  return cast;
}

const void* this_module_base() noexcept {
  // Every module that links this code has its own copy of the cache; a module's
  // load address does not change while its code runs.
  static const void* const base =
      reinterpret_cast<const void*>(kvn::mi::get_module_handle(reinterpret_cast<const void*>(&this_module_base)));
  return base;
}

basic_task::basic_task(const std::string& name, const void* module_base)
    : runnable(runnable_kind_task, acquire_tasks_module()->create_ended_state(), name), module_base_(module_base) {}

basic_task::~basic_task() = default;

void basic_task::add_to_container(const std::shared_ptr<task_container_low_level_ifc>& container) {
  container_ = container;
  if (container) container->add(std::static_pointer_cast<task_ifc>(std::static_pointer_cast<basic_task>(
                     std::static_pointer_cast<runnable>(shared_from_this()))));
}

void basic_task::set_processor(const std::shared_ptr<task_processor_ifc>& processor) {
  kvn::threading::critical_section_lock guard(ifc_lock_);
  if (processor_ && processor_ != processor) throw task_is_already_submitted();
  processor_ = processor;
}

std::shared_ptr<task_processor_ifc> basic_task::get_processor() {
  kvn::threading::critical_section_lock guard(ifc_lock_);
  return processor_;
}

std::shared_ptr<task_processor_ifc> basic_task::take_processor() {
  kvn::threading::critical_section_lock guard(ifc_lock_);
  return std::move(processor_);
}

void basic_task::on_start() {
  try {
    saved_thread_description_ = detail::current_thread_description();
    std::wstring own;
    std::wstring& description = t_description_buffer_gone ? own : thread_description_buffer();
    description.assign(saved_thread_description_);
    if (!description.empty()) description.append(L" - ");
    kvn::append_wide(description, name_copy());
    detail::set_current_thread_description(description);
  } catch (const std::exception&) {
    // The thread keeps its description.
  }
  this_task_cancellation().push(this);
  runnable::on_start();
}

void basic_task::on_end(const std::shared_ptr<runnable>&) {
  this_task_cancellation().pop(this);
  // Every step is guarded on its own: a continuation that can't be submitted
  // must not keep the others, the container or the thread's description from
  // hearing of the end, nor keep the task from ending.
  std::shared_ptr<task_processor_ifc> processor;
  std::unique_ptr<std::deque<std::shared_ptr<basic_task>>> pending;
  {
    kvn::threading::critical_section_lock guard(continuation_lock_);
    continuations_closed_ = true;
    pending.swap(continuations_);
  }
  try {
    processor = get_processor();
  } catch (const std::exception&) {
    detail::report_exception(detail::log_tag_tasks, task_source_id, 190, "kvn::tasklib::basic_task::on_end",
                             std::current_exception());
  }
  if (pending)
    for (const auto& continuation : *pending) start_continuation_guarded(processor, continuation);
  try {
    if (auto container = get_container()) {
      auto self = std::static_pointer_cast<basic_task>(std::static_pointer_cast<runnable>(shared_from_this()));
      container->task_ended(std::static_pointer_cast<task_ifc>(self));
    }
  } catch (const std::exception&) {
    detail::report_exception(detail::log_tag_tasks, task_source_id, 198, "kvn::tasklib::basic_task::on_end",
                             std::current_exception());
  } catch (const canceled_exception&) {
  }
  try {
    detail::set_current_thread_description(saved_thread_description_);
  } catch (const std::exception&) {
  }
}

void basic_task::start_continuation_guarded(const std::shared_ptr<task_processor_ifc>& processor,
                                            const std::shared_ptr<basic_task>& continuation) noexcept {
  bool failed = false;
  try {
    start_continuation(processor, continuation);
  } catch (const std::exception&) {
    detail::report_exception(detail::log_tag_tasks, task_source_id, 210,
                             "kvn::tasklib::basic_task::start_continuation", std::current_exception());
    failed = true;
  } catch (const canceled_exception&) {
    failed = true;
  }
  if (!failed) return;
  // A continuation that was not handed over ends as cancelled, so that nobody
  // waits for it in vain.
  try {
    continuation->cancel();
  } catch (const std::exception&) {
    detail::report_exception(detail::log_tag_tasks, task_source_id, 218,
                             "kvn::tasklib::basic_task::start_continuation", std::current_exception());
  } catch (const canceled_exception&) {
  }
}

void basic_task::start_continuation(const std::shared_ptr<task_processor_ifc>& processor,
                                    const std::shared_ptr<basic_task>& continuation) {
  if (processor) {
    continuation->prepare_continuation();
    processor->submit(std::static_pointer_cast<task_ifc>(continuation), false);
  } else {
    continuation->cancel();
  }
}

void basic_task::append_continuation(const std::shared_ptr<basic_task>& continuation) {
  {
    kvn::threading::critical_section_lock guard(continuation_lock_);
    if (!continuations_closed_) {
      if (!continuations_) continuations_ = std::make_unique<std::deque<std::shared_ptr<basic_task>>>();
      continuations_->push_back(continuation);
      return;
    }
  }
  start_continuation(get_processor(), continuation);
}

std::shared_ptr<keep_registered> basic_task::register_cancellation_callback() {
  auto& current = this_task_cancellation();
  auto* second =
      static_cast<this_task_cancellation_ifc_2*>(current.query_interface(this_task_cancellation_ifc_2::id));
  sleep_ifc* sleeper = second != nullptr ? second->get_sleep() : nullptr;
  if (sleeper == nullptr) return {};
  auto cookie = this_task::register_cancellation_callback_without_cancelation_check([sleeper] { sleeper->wake(); });
  if (is_canceled()) sleeper->wake();
  return cookie;
}

bool basic_task::cancel() {
  if (cancellation_base::cancel()) return true;
  if (auto state = get_ended_state()) {
    const kvn::wrappers::basic_shared_handle thread = state->get_running_thread_handle();
    if (thread && GetThreadPriority(thread.get()) < 0) {
      // A task on a background worker finishes its cancellation at normal speed.
      SetThreadPriority(thread.get(), THREAD_PRIORITY_NORMAL);
      PAGE_PRIORITY_INFORMATION page_priority{5};
      NtSetInformationThread(thread.get(), ThreadPagePriority, &page_priority, sizeof(page_priority));
      ULONG io_priority = 2;
      NtSetInformationThread(thread.get(), ThreadIoPriority, &io_priority, sizeof(io_priority));
    }
  }
  run_inline();
  return false;
}

void basic_task::run_inline() {
  if (!mark_once()) return;
  if (auto processor = get_processor()) {
    auto self = std::static_pointer_cast<basic_task>(std::static_pointer_cast<runnable>(shared_from_this()));
    processor->remove(std::static_pointer_cast<task_ifc>(self));
  }
  run(true);
}

}  // namespace kvn::tasklib
