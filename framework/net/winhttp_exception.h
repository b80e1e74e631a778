// Failures of the WinHTTP transports.
#pragma once

#include <string>

#include "framework/core/exceptions.h"
#include "platform/base/win_types.h"

namespace kvn::net {

// A WinHTTP or Win32 failure. The message is the text ("WinHTTP failed." when
// empty), followed, for a code other than 0, by " WinHTTP error code: <code>.
// '<system text>'".
class WinHttpException : public kvn::exceptions::error {
 public:
  WinHttpException(const std::string& text, DWORD code);
  DWORD WinHttpCode() const noexcept { return winhttp_code_; }

 private:
  DWORD winhttp_code_;
};

// The server's certificate was rejected by the handler's certificate check
// (code 12045).
class CertificatePinningFailed : public kvn::exceptions::error {
 public:
  CertificatePinningFailed();
};

namespace detail {
// WinHTTP's text of a code ("Unknown error" when there is none), trailing white
// space removed.
std::string winhttp_error_text(DWORD code);
}  // namespace detail

}  // namespace kvn::net
