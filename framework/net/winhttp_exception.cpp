/*
 * Builds the exceptions of the WinHTTP transports, joining the caller's text with the code and the
 * message that Windows has for it.
 */
#include "framework/net/winhttp_exception.h"

#include <fmt/format.h>

#include "framework/core/text_conversion.h"
#include "platform/http/winhttp.h"

namespace kvn::net {

namespace {

// "Send failed." with code 12002 becomes "Send failed. WinHTTP error code: 12002. '...'", with the
// looked-up text in the quotes; code 0 adds nothing.
std::string compose(const std::string& text, DWORD code) {
  std::string message = text.empty() ? "WinHTTP failed." : text;
  if (code != 0) message += fmt::format(" WinHTTP error code: {}. '{}'", code, detail::winhttp_error_text(code));
  return message;
}

}  // namespace

namespace detail {

std::string winhttp_error_text(DWORD code) {
  // winhttp.dll's message table first, then the system's.
  const wchar_t* text = kvn::platform::winhttp_message_text(code);
  if (text == nullptr || *text == L'\0') text = kvn::platform::system_message_text(code);
  std::string result = text == nullptr ? std::string() : kvn::to_narrow(text);
  // Windows messages usually end in a line break, which would split the composed message before
  // its closing quote.
  while (!result.empty() && (result.back() == ' ' || result.back() == '\n' || result.back() == '\t' ||
                             result.back() == '\r'))
    result.pop_back();
  return result.empty() ? "Unknown error" : result;
}

}  // namespace detail

WinHttpException::WinHttpException(const std::string& text, DWORD code)
    : kvn::exceptions::error(static_cast<int>(code), compose(text, code)), winhttp_code_(code) {}

// The same value as ERROR_WINHTTP_SECURE_INVALID_CA. This type does not derive from
// WinHttpException, so handlers for that type do not catch it.
CertificatePinningFailed::CertificatePinningFailed()
    : kvn::exceptions::error(12045, "Server certificate pinning failed.") {}

}  // namespace kvn::net
