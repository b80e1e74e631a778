#include "framework/tasklib/this_task_cancellation.h"

#include <algorithm>

#include "framework/core/singleton.h"
#include "platform/thread.h"
#include "platform/wait.h"

namespace kvn::tasklib::cancelation_ifc_impl {

void* this_task_cancellation::query_interface(const interface_id& id) {
  if (id == this_task_cancellation_ifc_3::id) return static_cast<this_task_cancellation_ifc_3*>(this);
  if (id == this_task_cancellation_ifc_2::id) return static_cast<this_task_cancellation_ifc_2*>(this);
  if (id == this_task_cancellation_ifc::id) return static_cast<this_task_cancellation_ifc*>(this);
  if (id == versioned_ifc::id) return static_cast<versioned_ifc*>(this);
  return nullptr;
}

std::vector<cancellation_ifc*>* this_task_cancellation::own_scopes() {
  kvn::threading::critical_section_lock guard(lock_);
  auto found = scopes_.find(GetCurrentThreadId());
  return found == scopes_.end() ? nullptr : &found->second;
}

void this_task_cancellation::push(cancellation_ifc* scope) {
  std::vector<cancellation_ifc*>* own;
  {
    kvn::threading::critical_section_lock guard(lock_);
    own = &scopes_[GetCurrentThreadId()];  // map nodes stay where they are
  }
  own->push_back(scope);
}

void this_task_cancellation::pop(cancellation_ifc*) {
  kvn::threading::critical_section_lock guard(lock_);
  auto found = scopes_.find(GetCurrentThreadId());
  if (found == scopes_.end()) return;
  if (!found->second.empty()) found->second.pop_back();
  if (found->second.empty()) scopes_.erase(found);
}

cancellation_ifc* this_task_cancellation::outermost() {
  auto* own = own_scopes();
  return own == nullptr || own->empty() ? nullptr : own->front();
}

cancellation_ifc* this_task_cancellation::innermost() {
  auto* own = own_scopes();
  return own == nullptr || own->empty() ? nullptr : own->back();
}

bool this_task_cancellation::in_runnable() { return own_scopes() != nullptr; }

bool this_task_cancellation::is_canceled() {
  auto* own = own_scopes();
  if (own == nullptr) return false;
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
