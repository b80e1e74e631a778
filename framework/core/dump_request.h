// Dump requests: a continuable first-chance exception with the code 0xCEDE0000
// plus a reason byte and flag bits, raised inside a guarded region that always
// continues. An installed crash guard's vectored handler sees it first and writes
// a dump; without one nothing visible happens. The caller is never told which.
#pragma once

#include <cstdint>

#include "platform/exceptions/exception.h"

namespace kvn::exceptions {

namespace detail {
class base;
}

// Upper 16 bits of every request's code.
constexpr DWORD dump_request_code = 0xCEDE0000;
constexpr DWORD dump_request_mask = 0xFFFF0000;
constexpr DWORD dump_reason_mask = 0x000000FF;
// Parameters 0 and 1 hold the message's byte length and the message.
constexpr DWORD dump_flag_message = 0x100;
// Parameter 3 holds an exception object or caller data.
constexpr DWORD dump_flag_data = 0x200;
// Parameter 2 holds exception pointers of the place of failure.
constexpr DWORD dump_flag_context = 0x400;

// The standard reason; the one every request site uses but the proxy check.
constexpr unsigned dump_reason_standard = 3;

// Four parameters {length, message, 0, data}; 0x100 with a message, 0x200 with data.
void request_dump(unsigned reason, const char* message = nullptr, const void* data = nullptr) noexcept;
void request_dump(const char* message, unsigned reason) noexcept;

// Four parameters {length, message, pointers, exception}; always 0x400, 0x200 with
// an exception object, 0x100 with a message.
void request_dump_with_context(unsigned reason, const char* message, EXCEPTION_POINTERS* pointers,
                               const detail::base* exception) noexcept;

// Five parameters {length, message, 0, 0, value}; only 0x100 (with a message).
void request_dump_with_value(unsigned reason, const char* message, unsigned value) noexcept;

namespace dump {

// The standard action of a dumper: requests a dump with reason 3, the exception's
// message, a synthetic exception record and `context`.
void standard(const detail::base& exception, const CONTEXT& context) noexcept;

}  // namespace dump

namespace detail {

// The context of the code `frames` call levels above this routine (this routine
// counted as the first level).
void capture_context(CONTEXT& out, int frames) noexcept;

}  // namespace detail
}  // namespace kvn::exceptions
