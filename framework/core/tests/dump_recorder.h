// Records the dump requests raised in the process while it lives, the way
// the crash guard's vectored handler sees them, and continues each one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/dump_request.h"
#include "platform/exceptions/exception.h"

namespace kvn::testing {

// One request, copied while it is raised. The raw parameters may hold pointers into the raising
// code's stack, so the message and the context values are copied out and stay readable later.
struct recorded_dump {
  DWORD code = 0;
  DWORD flags = 0;
  std::vector<ULONG_PTR> parameters;
  std::string message;  // copied from parameters 0 and 1 when flag 0x100 is set
  // From the exception pointers of parameter 2 (flag 0x400), read during the raise.
  bool has_pointers = false;
  DWORD record_code = 0;
  PVOID record_address = nullptr;
  DWORD64 context_rip = 0;
  DWORD64 context_rsp = 0;
};

class dump_recorder {
 public:
  // The first argument puts the handler at the front of the chain, ahead of handlers already
  // installed.
  dump_recorder() { handle_ = AddVectoredExceptionHandler(1, &dump_recorder::handler); instance() = this; }
  ~dump_recorder() {
    RemoveVectoredExceptionHandler(handle_);
    instance() = nullptr;
  }
  dump_recorder(const dump_recorder&) = delete;
  dump_recorder& operator=(const dump_recorder&) = delete;

  std::vector<recorded_dump> dumps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dumps_;
  }

 private:
  // The handler is a plain function without a user argument, so it finds its recorder here. Only
  // one recorder may live at a time: a second would take over the pointer, and destroying either
  // sets it to null.
  static dump_recorder*& instance() {
    static dump_recorder* current = nullptr;
    return current;
  }

  static LONG handler(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& r = *pointers->ExceptionRecord;
    dump_recorder* self = instance();
    // The mask drops the bits that differ between requests: 0xCEDE0103 and 0xCEDE0403 both match.
    // Other exceptions go on to the next handler.
    if (self == nullptr || (r.ExceptionCode & kvn::exceptions::dump_request_mask) != kvn::exceptions::dump_request_code)
      return EXCEPTION_CONTINUE_SEARCH;
    recorded_dump d;
    d.code = r.ExceptionCode;
    d.flags = r.ExceptionFlags;
    d.parameters.assign(r.ExceptionInformation, r.ExceptionInformation + r.NumberParameters);
    // Parameter 0 is the length and parameter 1 the text, so no terminator is needed.
    if ((d.code & kvn::exceptions::dump_flag_message) != 0 && r.NumberParameters >= 2)
      d.message.assign(reinterpret_cast<const char*>(r.ExceptionInformation[1]), r.ExceptionInformation[0]);
    if ((d.code & kvn::exceptions::dump_flag_context) != 0 && r.ExceptionInformation[2] != 0) {
      const auto* place = reinterpret_cast<const EXCEPTION_POINTERS*>(r.ExceptionInformation[2]);
      d.has_pointers = true;
      d.record_code = place->ExceptionRecord->ExceptionCode;
      d.record_address = place->ExceptionRecord->ExceptionAddress;
      d.context_rip = place->ContextRecord->Rip;
      d.context_rsp = place->ContextRecord->Rsp;
    }
    // Locked only for the append; the record is complete by then.
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->dumps_.push_back(std::move(d));
    // Makes RaiseException return to the code that asked for the dump, and handlers further down
    // the chain do not see the request.
    return EXCEPTION_CONTINUE_EXECUTION;
  }

  PVOID handle_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<recorded_dump> dumps_;
};

}  // namespace kvn::testing
