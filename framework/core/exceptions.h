// The framework's exception family: detail::base (a std::exception with a
// message and a signed 32-bit code, -1 when none is given) and the general
// error with its subclasses. `kvn::exceptions::fatal` (framework/core/fatal.h)
// derives from detail::base, not from error.
#pragma once

#include <fmt/core.h>

#include <exception>
#include <string>

#include "framework/core/wide_string_formatter.h"

namespace kvn::exceptions {
namespace detail {

class base : public std::exception {
 public:
  explicit base(int code = -1) noexcept : code_(code) {}
  base(int code, const char* text) noexcept : code_(code) { set_message(text); }
  base(int code, const wchar_t* text) noexcept : code_(code) { set_message(text); }
  // Copies duplicate the message; without memory the copy has none.
  base(const base& other) noexcept;
  base& operator=(const base& other) noexcept;
  ~base() override;

  // The stored message, or "Unknown exception" when none is stored.
  const char* what() const noexcept override;
  int code() const noexcept { return code_; }

  // Replaces the message with a copy of `text`; when the copy cannot be
  // allocated no message is stored.
  void set_message(const char* text) noexcept;
  // Stores `text` converted to UTF-8. A failed conversion stores a fixed
  // message instead (and requests a dump unless memory ran out); never throws.
  void set_message(const wchar_t* text) noexcept;

 private:
  void set_static_message(const char* text) noexcept;
  void clear() noexcept;

  int code_;
  const char* message_ = nullptr;
  bool owned_ = false;
};

// Formats a message with one argument; throws fmt::format_error when the format
// does not fit the argument.
std::string format_message(fmt::string_view format, fmt::format_args args);
// Formats a wide message and returns it as UTF-8.
std::string format_message(fmt::basic_string_view<wchar_t> format,
                           fmt::basic_format_args<fmt::buffer_context<wchar_t>> args);

template <typename Arg>
std::string format_one(const char* format, const Arg& arg) {
  return format_message(format, fmt::make_format_args(kvn::strings::format_arg(arg)));
}

template <typename Arg>
std::string format_one(const wchar_t* format, const Arg& arg) {
  return format_message(format, fmt::make_format_args<fmt::buffer_context<wchar_t>>(arg));
}

}  // namespace detail

// The general error. Formatted constructors fill "{}" with their one argument at
// construction (wide text in a narrow format is written as UTF-8).
class error : public detail::base {
 public:
  explicit error(int code) noexcept : base(code) {}
  explicit error(const std::string& message) : base(-1) { set_message(message.c_str()); }
  explicit error(const std::wstring& message) : base(-1) { set_message(message.c_str()); }
  explicit error(const char* message) : base(-1) { set_message(message); }
  explicit error(const wchar_t* message) : base(-1) { set_message(message); }
  error(int code, const char* text) : base(code) { set_message(text); }
  error(int code, const wchar_t* text) : base(code) { set_message(text); }
  error(int code, const std::string& text) : base(code) { set_message(text.c_str()); }
  error(int code, const std::wstring& text) : base(code) { set_message(text.c_str()); }

  template <typename Arg>
  error(int code, const char* format, const Arg& arg) : base(code) {
    set_message(detail::format_one(format, arg).c_str());
  }
  template <typename Arg>
  error(const char* format, const Arg& arg) : base(-1) {
    set_message(detail::format_one(format, arg).c_str());
  }
  template <typename Arg>
  error(int code, const wchar_t* format, const Arg& arg) : base(code) {
    set_message(detail::format_one(format, arg).c_str());
  }
};

// A separate type for logic errors.
class logic_error : public error {
 public:
  using error::error;
};

// The settings layer's error.
class property_error : public error {
 public:
  using error::error;
};

// A root outside the std::exception family, for exceptions that handlers of
// std::exception must not catch (the task library's cancellation).
class special_handling_exception_base {
 public:
  virtual ~special_handling_exception_base() = default;
};

}  // namespace kvn::exceptions
