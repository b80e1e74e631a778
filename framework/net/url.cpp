/*
 * Turns URL text into its parts and back. Parsing lets WinHTTP find the parts inside the text,
 * then copies them out as UTF-8, drops a default port and cuts off the fragment; ToString joins
 * the parts again and adds back the separators that parsing removed.
 */
#include "framework/net/url.h"

#include <fmt/format.h>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "platform/http/winhttp.h"

namespace kvn::net {

namespace {

// Win32's ERROR_INVALID_PARAMETER.
constexpr int invalid_parameter = 87;

// The parts point into the middle of the URL and have no terminator of their own, so the length
// decides where each one ends.
std::string part(const wchar_t* text, DWORD length) {
  return text == nullptr || length == 0 ? std::string() : kvn::to_narrow(text, static_cast<std::ptrdiff_t>(length));
}

}  // namespace

Url Url::Parse(std::wstring_view text) {
  // A terminated copy that must live until the end of the function, since the cracked parts point
  // into it.
  const std::wstring url(text);
  const std::string shown = kvn::to_narrow(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A null pointer with a non-zero length asks for a pointer into the text instead of a copy. User
  // name and password keep length 0 and are not returned.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    throw kvn::exceptions::error(invalid_parameter, "Unable to crack the URL '{}' into components!", shown);
  if (parts.lpszScheme == nullptr || parts.dwSchemeLength == 0)
    throw kvn::exceptions::error(invalid_parameter,
                                 "Unable to crack the URL '{}' into components! Scheme is missing.", shown);
  if (parts.lpszHostName == nullptr || parts.dwHostNameLength == 0)
    throw kvn::exceptions::error(invalid_parameter,
                                 "Unable to crack the URL '{}' into components! Hostname is missing.", shown);
  Url result;
  result.Scheme = part(parts.lpszScheme, parts.dwSchemeLength);
  result.Host = part(parts.lpszHostName, parts.dwHostNameLength);
  result.Path = part(parts.lpszUrlPath, parts.dwUrlPathLength);
  result.Port = parts.nPort;
  if ((parts.nPort == INTERNET_DEFAULT_HTTP_PORT && parts.nScheme == INTERNET_SCHEME_HTTP) ||
      (parts.nPort == INTERNET_DEFAULT_HTTPS_PORT && parts.nScheme == INTERNET_SCHEME_HTTPS))
    result.Port = 0;
  // The extra part begins with "?" or "#". "?a=1#top" becomes "a=1"; a lone "?" or a bare fragment
  // leaves Extra empty.
  if (parts.lpszExtraInfo != nullptr && parts.dwExtraInfoLength > 1 && parts.lpszExtraInfo[0] != L'#') {
    std::wstring extra(parts.lpszExtraInfo + 1, parts.dwExtraInfoLength - 1);
    const auto fragment = extra.find(L'#');
    if (fragment != std::wstring::npos) extra.resize(fragment);
    result.Extra = kvn::to_narrow(extra);
  }
  return result;
}

std::string Url::ToString() const {
  std::string text = Scheme == "https" ? "https://" : "http://";
  text += Host;
  if (Port != 0) text += fmt::format(":{}", Port);
  if (Path.empty() || Path.front() != '/') text += "/";
  text += Path;
  if (!Extra.empty()) text += "?" + Extra;
  return text;
}

}  // namespace kvn::net
