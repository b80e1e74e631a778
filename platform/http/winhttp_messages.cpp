// The message table of winhttp.dll: one text per WinHTTP error code.
#include "platform/http/winhttp.h"

namespace kvn::platform {

const wchar_t* winhttp_message_text(DWORD code) {
  struct entry {
    DWORD code;
    const wchar_t* text;
  };
  static const entry table[] = {
      {12001, L"No more handles could be generated at this time."},
      {12002, L"The operation timed out"},
      {12004, L"An internal error occurred."},
      {12005, L"The URL is invalid."},
      {12006, L"The URL does not use a recognized protocol"},
      {12007, L"The server name or address could not be resolved"},
      {12009, L"The option is invalid."},
      {12011, L"The option value cannot be set."},
      {12012, L"The HTTP service has been shut down."},
      {12017, L"The operation was canceled"},
      {12018, L"The handle type is not valid for this operation."},
      {12019, L"The handle is in the wrong state for the requested operation"},
      {12029, L"A connection with the server could not be established"},
      {12030, L"The connection with the server was terminated abnormally"},
      {12032, L"The request must be sent again."},
      {12037, L"The date in the server certificate is invalid."},
      {12038, L"The host name in the server certificate is invalid or does not match."},
      {12044, L"The server requested a client certificate."},
      {12045, L"The certificate authority of the server certificate is not trusted."},
      {12150, L"The requested header could not be located"},
      {12152, L"The server returned an invalid or unrecognized response"},
      {12156, L"The redirect failed."},
      {12157, L"An error occurred in the secure channel support"},
      {12166, L"The proxy auto-configuration script contains an error."},
      {12169, L"The server certificate is invalid."},
      {12170, L"The server certificate has been revoked."},
      {12175, L"A security error occurred"},
      {12178, L"No proxy auto-configuration was found."},
      {12208, L"The header already exists."},
  };
  for (const auto& e : table)
    if (e.code == code) return e.text;
  return L"";
}

const wchar_t* system_message_text(DWORD code) {
  struct entry {
    DWORD code;
    const wchar_t* text;
  };
  static const entry table[] = {
      {5, L"Access is denied."},
      {6, L"The handle is invalid."},
      {8, L"Not enough memory resources are available to process this command."},
      {13, L"The data is invalid."},
      {50, L"The request is not supported."},
      {87, L"The parameter is incorrect."},
      {122, L"The data area passed to a system call is too small."},
      {995, L"The I/O operation has been aborted because of either a thread exit or an application request."},
      {1223, L"The operation was canceled by the user."},
  };
  for (const auto& e : table)
    if (e.code == code) return e.text;
  return L"";
}

}  // namespace kvn::platform
