/*
 * Turns dump requests into raised exceptions. Each public function packs its arguments into a
 * parameter array, composes a code from the reason and the flags of what is present, and raises it
 * through one shared routine that resumes afterwards. The arrays, messages and records are passed
 * by address and need to live only until that call returns.
 */
#include "framework/core/dump_request.h"

#include <cstring>

#include "framework/core/exceptions.h"
#include "platform/exceptions/caller_context.h"
#include "platform/exceptions/guarded.h"

namespace kvn::exceptions {

namespace {

// Flags of 0 make the exception continuable, so the filter's answer resumes execution after
// RaiseException and the caller carries on.
void raise_request(DWORD code, DWORD count, const ULONG_PTR* parameters) noexcept {
  kvn::platform::guarded([&] { RaiseException(code, 0, count, parameters); },
                         [](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_CONTINUE_EXECUTION; });
}

// Masking keeps a large reason out of the flag bits. Reason 3 with a message and data gives
// 0xCEDE0303.
DWORD compose(unsigned reason, DWORD flags) { return dump_request_code | (reason & dump_reason_mask) | flags; }

ULONG_PTR message_length(const char* message) { return message == nullptr ? 0 : std::strlen(message); }

}  // namespace

void request_dump(unsigned reason, const char* message, const void* data) noexcept {
  const ULONG_PTR parameters[4] = {message_length(message), reinterpret_cast<ULONG_PTR>(message), 0,
                                   reinterpret_cast<ULONG_PTR>(data)};
  // Presence is judged by the pointer: an empty but non-null message still sets its flag, with
  // length 0.
  DWORD flags = (message != nullptr ? dump_flag_message : 0) | (data != nullptr ? dump_flag_data : 0);
  raise_request(compose(reason, flags), 4, parameters);
}

void request_dump(const char* message, unsigned reason) noexcept { request_dump(reason, message, nullptr); }

void request_dump_with_context(unsigned reason, const char* message, EXCEPTION_POINTERS* pointers,
                               const detail::base* exception) noexcept {
  const ULONG_PTR parameters[4] = {message_length(message), reinterpret_cast<ULONG_PTR>(message),
                                   reinterpret_cast<ULONG_PTR>(pointers), reinterpret_cast<ULONG_PTR>(exception)};
  DWORD flags = dump_flag_context | (exception != nullptr ? dump_flag_data : 0) |
                (message != nullptr ? dump_flag_message : 0);
  raise_request(compose(reason, flags), 4, parameters);
}

// No flag marks the value; the fifth parameter itself is the only sign of it.
void request_dump_with_value(unsigned reason, const char* message, unsigned value) noexcept {
  const ULONG_PTR parameters[5] = {message_length(message), reinterpret_cast<ULONG_PTR>(message), 0, 0,
                                   static_cast<ULONG_PTR>(value)};
  raise_request(compose(reason, message != nullptr ? dump_flag_message : 0), 5, parameters);
}

namespace dump {

void standard(const detail::base& exception, const CONTEXT& context) noexcept {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = dump_request_code;
  record.ExceptionFlags = 0;
  record.ExceptionRecord = nullptr;
  record.ExceptionAddress = reinterpret_cast<PVOID>(&RaiseException);
  // EXCEPTION_POINTERS needs a writable context, so the caller's const one is copied.
  CONTEXT place = context;
  EXCEPTION_POINTERS pointers{&record, &place};
  request_dump_with_context(dump_reason_standard, exception.what(), &pointers, &exception);
}

}  // namespace dump

namespace detail {

// Must stay a real call, since its own frame counts as the first of `frames`.
[[gnu::noinline]] void capture_context(CONTEXT& out, int frames) noexcept {
  // Unwinding `frames` levels from this routine's own context.
  kvn::platform::capture_caller_context(out, frames);
  // Work after the call keeps it from becoming a tail call, which would drop this frame and shift
  // the count by one.
  asm volatile("" ::: "memory");
}

}  // namespace detail
}  // namespace kvn::exceptions
