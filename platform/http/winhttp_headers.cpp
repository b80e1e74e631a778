// WinHttpQueryHeaders over the response headers a transfer received.
#include <strings.h>

#include <cstring>
#include <optional>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/http/detail/internet_handles.h"
#include "platform/http/winhttp.h"

namespace {

using namespace kvn::platform;
using namespace kvn::platform::detail;

const char* header_for_level(DWORD level) {
  switch (level) {
    case WINHTTP_QUERY_CONTENT_TYPE:
      return "Content-Type";
    case WINHTTP_QUERY_CONTENT_LENGTH:
      return "Content-Length";
    case WINHTTP_QUERY_DATE:
      return "Date";
    case WINHTTP_QUERY_LAST_MODIFIED:
      return "Last-Modified";
    case WINHTTP_QUERY_LOCATION:
      return "Location";
    case WINHTTP_QUERY_TRANSFER_ENCODING:
      return "Transfer-Encoding";
    default:
      return nullptr;
  }
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT").
bool parse_http_date(const std::string& text, SYSTEMTIME& out) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char day[4] = {}, month[4] = {}, zone[4] = {};
  int d = 0, y = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %d %3s %d %d:%d:%d %3s", day, &d, month, &y, &h, &mi, &s, zone) != 8)
    return false;
  if (std::strcmp(zone, "GMT") != 0) return false;
  out = SYSTEMTIME{};
  for (int i = 0; i < 7; ++i)
    if (::strncasecmp(day, days[i], 3) == 0) out.wDayOfWeek = static_cast<WORD>(i);
  int m = 0;
  for (int i = 0; i < 12; ++i)
    if (::strcasecmp(month, months[i]) == 0) m = i + 1;
  if (m == 0 || d < 1 || d > 31 || y < 1601 || y > 30827 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0)
    return false;
  out.wYear = static_cast<WORD>(y);
  out.wMonth = static_cast<WORD>(m);
  out.wDay = static_cast<WORD>(d);
  out.wHour = static_cast<WORD>(h);
  out.wMinute = static_cast<WORD>(mi);
  out.wSecond = static_cast<WORD>(s);
  return true;
}

}  // namespace

BOOL WinHttpQueryHeaders(HINTERNET handle, DWORD info_level, LPCWSTR name, LPVOID buffer, LPDWORD length,
                         LPDWORD index) {
  auto object = find_handle(handle);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (object->kind != internet_kind::request) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, FALSE);
  if (length == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  auto& request = static_cast<request_object&>(*object);
  transfer* exchange;
  {
    std::lock_guard guard(request.lock);
    exchange = request.exchange.get();
  }
  if (exchange == nullptr || exchange->status_line().empty())
    return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, FALSE);

  const DWORD modifiers = info_level & 0xFFFF0000u;
  const DWORD level = info_level & 0xFFFFu;
  const DWORD known_modifiers = WINHTTP_QUERY_FLAG_NUMBER | WINHTTP_QUERY_FLAG_NUMBER64 | WINHTTP_QUERY_FLAG_SYSTEMTIME;
  if ((modifiers & ~known_modifiers) != 0) return fail_with(ERROR_NOT_SUPPORTED, FALSE);

  const std::string& status_line = exchange->status_line();
  const auto& lines = exchange->header_lines();
  std::optional<std::string> value;
  std::string raw;
  switch (level) {
    case WINHTTP_QUERY_STATUS_CODE:
      value = std::to_string(exchange->status_code());
      break;
    case WINHTTP_QUERY_STATUS_TEXT: {
      const auto first = status_line.find(' ');
      const auto second = first == std::string::npos ? first : status_line.find(' ', first + 1);
      value = second == std::string::npos ? std::string() : status_line.substr(second + 1);
      break;
    }
    case WINHTTP_QUERY_VERSION:
      value = status_line.substr(0, status_line.find(' '));
      break;
    case WINHTTP_QUERY_RAW_HEADERS_CRLF:
    case WINHTTP_QUERY_RAW_HEADERS: {
      const std::string separator = level == WINHTTP_QUERY_RAW_HEADERS ? std::string(1, '\0') : "\r\n";
      raw = status_line + separator;
      for (const auto& line : lines) raw += line + separator;
      raw += separator;
      value = raw;
      break;
    }
    default: {
      std::string wanted;
      if (level == WINHTTP_QUERY_CUSTOM) {
        if (name == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
        wanted = to_utf8(name);
      } else if (const char* known = header_for_level(level)) {
        wanted = known;
      } else {
        return fail_with(ERROR_NOT_SUPPORTED, FALSE);
      }
      DWORD skip = index ? *index : 0;
      for (const auto& line : lines) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon != wanted.size() ||
            ::strncasecmp(line.data(), wanted.data(), colon) != 0)
          continue;
        if (skip-- > 0) continue;
        std::size_t i = colon + 1;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        value = line.substr(i);
        break;
      }
      break;
    }
  }
  if (!value) return fail_with(ERROR_WINHTTP_HEADER_NOT_FOUND, FALSE);

  auto give = [&](const void* data, DWORD size) {
    if (buffer == nullptr || *length < size) {
      *length = size;
      return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    std::memcpy(buffer, data, size);
    *length = size;
    if (index) ++*index;
    return TRUE;
  };
  if (modifiers & WINHTTP_QUERY_FLAG_SYSTEMTIME) {
    SYSTEMTIME time;
    if (!parse_http_date(*value, time)) return fail_with(ERROR_WINHTTP_HEADER_NOT_FOUND, FALSE);
    return give(&time, sizeof(time));
  }
  if (modifiers & (WINHTTP_QUERY_FLAG_NUMBER | WINHTTP_QUERY_FLAG_NUMBER64)) {
    char* end = nullptr;
    const unsigned long long number = std::strtoull(value->c_str(), &end, 10);
    if (modifiers & WINHTTP_QUERY_FLAG_NUMBER64) return give(&number, sizeof(ULONGLONG));
    const DWORD small = static_cast<DWORD>(number);
    return give(&small, sizeof(DWORD));
  }
  const std::wstring wide = from_utf8(*value);
  const DWORD need = static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR));
  if (buffer == nullptr || *length < need) {
    *length = need;
    return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
  }
  std::memcpy(buffer, wide.c_str(), need);
  *length = need - sizeof(WCHAR);
  if (index) ++*index;
  return TRUE;
}
