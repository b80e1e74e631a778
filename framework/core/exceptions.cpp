/*
 * Keeps an exception's text either as a heap copy the object owns or as a borrowed pointer to a
 * literal, with owned_ telling which. The setters and the destructor go through clear(), which
 * frees only an owned copy. Copies are made with the non-throwing new, so running out of memory
 * costs the text and never raises a second exception. Wide text is turned into UTF-8 first and
 * then takes the narrow path.
 */
#include "framework/core/exceptions.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <cstring>
#include <new>

#include "framework/core/dump_request.h"
#include "framework/core/text_conversion.h"

namespace kvn::exceptions::detail {

namespace {

char* copy_text(const char* text) noexcept {
  std::size_t size = std::strlen(text) + 1;
  char* copy = new (std::nothrow) char[size];
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

}  // namespace

base::base(const base& other) noexcept : std::exception(other), code_(other.code_) {
  if (other.message_ == nullptr) return;
  if (other.owned_) {
    message_ = copy_text(other.message_);
    // When the copy failed, message_ is null and what() falls back to its fixed text.
    owned_ = message_ != nullptr;
  } else {
    message_ = other.message_;
  }
}

base& base::operator=(const base& other) noexcept {
  if (this == &other) return *this;
  std::exception::operator=(other);
  code_ = other.code_;
  if (other.message_ == nullptr)
    clear();
  else if (other.owned_)
    set_message(other.message_);
  else
    set_static_message(other.message_);
  return *this;
}

base::~base() { clear(); }

const char* base::what() const noexcept { return message_ != nullptr ? message_ : "Unknown exception"; }

void base::clear() noexcept {
  if (owned_) delete[] message_;
  message_ = nullptr;
  owned_ = false;
}

void base::set_static_message(const char* text) noexcept {
  clear();
  message_ = text;
}

void base::set_message(const char* text) noexcept {
  // The copy is made before clear() because text may point into the current message, as in
  // e.set_message(e.what()).
  char* copy = text != nullptr ? copy_text(text) : nullptr;
  clear();
  message_ = copy;
  owned_ = copy != nullptr;
}

void base::set_message(const wchar_t* text) noexcept {
  try {
    std::string utf8 = kvn::to_narrow(text, -1);
    set_message(utf8.c_str());
  } catch (const std::bad_alloc&) {
    // A literal needs no allocation, so this still works when memory has run out.
    set_static_message("Failed to convert exception message: out of memory");
  } catch (const std::exception& e) {
    set_static_message("Failed to convert exception message: unexpected error");
    kvn::exceptions::request_dump(dump_reason_standard, "Unexpected exception in set_message", &e);
  }
}

std::string format_message(fmt::string_view format, fmt::format_args args) { return fmt::vformat(format, args); }

std::string format_message(fmt::basic_string_view<wchar_t> format,
                           fmt::basic_format_args<fmt::buffer_context<wchar_t>> args) {
  std::wstring wide = fmt::vformat(format, args);
  return kvn::to_narrow(wide);
}

}  // namespace kvn::exceptions::detail
