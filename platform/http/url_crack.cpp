// WinHttpCrackUrl: scheme://[user[:password]@]host[:port][/path][?extra][#fragment];
// the extra information keeps its "?" and any fragment.
#include <cwctype>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/http/winhttp.h"

namespace {

// The size check comes first so that the loop can index b with a's positions.
bool equals_nocase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// Fills one component: a pointer into the URL when the caller gave no buffer but a
// non-zero length, a copy when it gave a buffer; false when the buffer is too small.
bool fill(LPCWSTR url, std::size_t start, std::size_t size, LPWSTR& pointer, DWORD& length) {
  // With no buffer, a zero length means the caller doesn't want this component: both fields stay
  // as they were and the call counts as a success.
  if (pointer == nullptr) {
    if (length != 0) {
      // This points into the caller's own URL, so it lives only as long as that string and has no
      // terminator at the component's end; the length marks where it stops.
      pointer = const_cast<LPWSTR>(url + start);
      length = static_cast<DWORD>(size);
    }
    return true;
  }
  // On entry length is the buffer's capacity in characters and must leave room for the terminator.
  // For "http" a capacity of 4 fails and reports 5, while 5 succeeds and reports 4, the size
  // without the terminator.
  if (length <= size) {
    length = static_cast<DWORD>(size + 1);
    return false;
  }
  std::wstring_view(url + start, size).copy(pointer, size);
  pointer[size] = 0;
  length = static_cast<DWORD>(size);
  return true;
}

}  // namespace

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD url_length, DWORD flags, URL_COMPONENTS* parts) {
  using kvn::platform::fail_with;
  if (url == nullptr || parts == nullptr || parts->dwStructSize != sizeof(URL_COMPONENTS))
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (flags != 0) return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  // A zero length means the URL is null-terminated; otherwise just url_length characters are read.
  const std::wstring_view text = url_length == 0 ? std::wstring_view(url) : std::wstring_view(url, url_length);
  const auto scheme_end = text.find(L"://");
  if (scheme_end == std::wstring_view::npos || scheme_end == 0) return fail_with(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, FALSE);
  const std::wstring_view scheme = text.substr(0, scheme_end);
  INTERNET_SCHEME scheme_id;
  INTERNET_PORT default_port;
  if (equals_nocase(scheme, L"http")) {
    scheme_id = INTERNET_SCHEME_HTTP;
    default_port = INTERNET_DEFAULT_HTTP_PORT;
  } else if (equals_nocase(scheme, L"https")) {
    scheme_id = INTERNET_SCHEME_HTTPS;
    default_port = INTERNET_DEFAULT_HTTPS_PORT;
  } else {
    return fail_with(ERROR_WINHTTP_UNRECOGNIZED_SCHEME, FALSE);
  }
  const std::size_t authority_start = scheme_end + 3;
  std::size_t authority_end = text.find_first_of(L"/?#", authority_start);
  if (authority_end == std::wstring_view::npos) authority_end = text.size();
  std::size_t host_start = authority_start;
  // Without an "@" these stay zero, and fill reports an empty user name and password.
  std::size_t user_start = 0, user_size = 0, password_start = 0, password_size = 0;
  // The last "@" ends the user information, so "a@b@host" gives user "a@b".
  const auto at = text.substr(authority_start, authority_end - authority_start).rfind(L'@');
  if (at != std::wstring_view::npos) {
    const std::size_t at_pos = authority_start + at;
    // The first colon splits, so a password may itself contain colons.
    const auto colon = text.substr(authority_start, at).find(L':');
    user_start = authority_start;
    if (colon == std::wstring_view::npos) {
      user_size = at;
    } else {
      user_size = colon;
      password_start = authority_start + colon + 1;
      password_size = at_pos - password_start;
    }
    host_start = at_pos + 1;
  }
  std::size_t host_end = authority_end;
  std::size_t port_start = std::wstring_view::npos;
  std::size_t host_offset = host_start, host_size;
  // Colons inside brackets belong to the address, not the port; the brackets are left out of the
  // host name.
  if (host_start < authority_end && text[host_start] == L'[') {
    const auto close = text.find(L']', host_start);
    if (close == std::wstring_view::npos || close >= authority_end) return fail_with(ERROR_WINHTTP_INVALID_URL, FALSE);
    host_offset = host_start + 1;
    host_size = close - host_offset;
    if (close + 1 < authority_end) {
      if (text[close + 1] != L':') return fail_with(ERROR_WINHTTP_INVALID_URL, FALSE);
      port_start = close + 2;
    }
  } else {
    // A second colon falls into the port text and fails the digit check below.
    const auto colon = text.substr(host_start, authority_end - host_start).find(L':');
    if (colon != std::wstring_view::npos) {
      host_end = host_start + colon;
      port_start = host_end + 1;
    }
    host_size = host_end - host_start;
  }
  if (host_size == 0) return fail_with(ERROR_WINHTTP_INVALID_URL, FALSE);
  INTERNET_PORT port = default_port;
  if (port_start != std::wstring_view::npos) {
    if (port_start >= authority_end) return fail_with(ERROR_WINHTTP_INVALID_URL, FALSE);
    unsigned long value = 0;
    for (std::size_t i = port_start; i < authority_end; ++i) {
      if (text[i] < L'0' || text[i] > L'9') return fail_with(ERROR_WINHTTP_INVALID_URL, FALSE);
      value = value * 10 + static_cast<unsigned long>(text[i] - L'0');
      // Checked at each digit, so value never exceeds 655359 and can't overflow however long the
      // port is.
      if (value > 65535) return fail_with(ERROR_WINHTTP_INVALID_URL, FALSE);
    }
    port = static_cast<INTERNET_PORT>(value);
  }
  std::size_t extra_start = text.find_first_of(L"?#", authority_end);
  if (extra_start == std::wstring_view::npos) extra_start = text.size();
  const std::size_t path_size = extra_start - authority_end;
  const std::size_t extra_size = text.size() - extra_start;

  // The parts are first written here, so a malformed URL leaves them untouched.
  parts->nScheme = scheme_id;
  parts->nPort = port;
  bool ok = fill(url, 0, scheme_end, parts->lpszScheme, parts->dwSchemeLength);
  // fill stands left of && so that it runs even after a failure: one call reports the needed size
  // of each buffer that is too small.
  ok = fill(url, host_offset, host_size, parts->lpszHostName, parts->dwHostNameLength) && ok;
  ok = fill(url, user_start, user_size, parts->lpszUserName, parts->dwUserNameLength) && ok;
  ok = fill(url, password_start, password_size, parts->lpszPassword, parts->dwPasswordLength) && ok;
  ok = fill(url, authority_end, path_size, parts->lpszUrlPath, parts->dwUrlPathLength) && ok;
  ok = fill(url, extra_start, extra_size, parts->lpszExtraInfo, parts->dwExtraInfoLength) && ok;
  if (!ok) return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  return TRUE;
}
