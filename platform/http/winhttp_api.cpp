// WinHTTP's functions over the transfer engine (platform/http/detail/transfer.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/base/errors.h"
#include "platform/base/utf16.h"
#include "platform/http/detail/internet_handles.h"
#include "platform/http/winhttp.h"

namespace kvn::platform::detail {

namespace {

// Guards the handle table and the counter below. Functions in this namespace hold it just long
// enough to add, look up or take out an entry; the state inside an object has its own lock.
std::mutex g_table_lock;
std::uintptr_t g_next_handle = 0x10000;

// The open handles. Built once and never destroyed: a backend request made at exit
// (an exit action, an exit handler) opens and closes handles after the C runtime
// has destroyed what it destroys.
std::unordered_map<std::uintptr_t, std::shared_ptr<internet_object>>& handle_table() {
  static auto& table = *new std::unordered_map<std::uintptr_t, std::shared_ptr<internet_object>>();
  return table;
}

}  // namespace

// Stores the object under a new number and writes that number into object->handle, which notify
// later passes to callbacks. The table holds a shared_ptr, so an open handle keeps its object
// alive.
HINTERNET register_handle(const std::shared_ptr<internet_object>& object) {
  std::lock_guard guard(g_table_lock);
  // The counter only goes up, in steps of 4, so the first handle is 0x10004 and the next 0x10008.
  // A closed handle's number is not given out again, so a stale one finds nothing instead of
  // somebody else's object.
  g_next_handle += 4;
  object->handle = reinterpret_cast<HINTERNET>(g_next_handle);
  handle_table().emplace(g_next_handle, object);
  return object->handle;
}

// Returns a shared_ptr of its own to the caller, so the object outlives a WinHttpCloseHandle that
// runs on another thread in the middle of a call. Null means an unknown or already closed handle;
// setting the last error is left to the caller.
std::shared_ptr<internet_object> find_handle(HINTERNET handle) {
  std::lock_guard guard(g_table_lock);
  auto& table = handle_table();
  auto it = table.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == table.end() ? nullptr : it->second;
}

std::shared_ptr<internet_object> remove_handle(HINTERNET handle) {
  std::lock_guard guard(g_table_lock);
  auto& table = handle_table();
  auto it = table.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == table.end()) return nullptr;
  // The reference is moved out before the entry is erased, so if it is the last one the object is
  // destroyed in the caller, after g_table_lock has been released.
  auto object = std::move(it->second);
  table.erase(it);
  return object;
}

request_object::~request_object() = default;

}  // namespace kvn::platform::detail

namespace {

using namespace kvn::platform;
using namespace kvn::platform::detail;

std::string narrow(LPCWSTR text) { return text ? to_utf8(text) : std::string(); }

// The sizes are compared first, so strncasecmp reads exactly the bytes both views hold; a
// string_view need not end in a zero byte.
bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Takes the text before the first colon without trailing blanks: "Host : a" gives "Host". Without
// a colon find returns npos and substr yields the whole line, which is why valid_header_line looks
// for the colon itself.
std::string header_name(const std::string& line) {
  const auto colon = line.find(':');
  std::string name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  return name;
}

// Skips blanks after the first colon but keeps those at the end, and later colons stay in the
// value: "Host:  a:81" gives "a:81". A line with no colon, or with nothing behind it, gives an
// empty string.
std::string header_value(const std::string& line) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) return {};
  std::size_t i = colon + 1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(i);
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The parameter is unsigned so that UTF-8 bytes from 0x80 up do not count as controls. As a signed
// char, 0xC3 would be negative and so below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A verb is one token: no space, line break or control character to forge the request line.
bool valid_verb(const std::string& verb) {
  return !verb.empty() && std::all_of(verb.begin(), verb.end(), [](char c) { return is_token_char(c); });
}

// An object name is sent as it is, so it may hold no line break or other control character.
bool valid_object_name(const std::string& name) {
  return std::none_of(name.begin(), name.end(), [](char c) { return is_control(c); });
}

// "Name: value" with a token name and a value without control characters (tab allowed).
bool valid_header_line(const std::string& line) {
  // This test has to come first: for a line without a colon header_name returns the whole line,
  // and a single word would pass as a name with an empty value.
  if (line.find(':') == std::string::npos) return false;
  const std::string name = header_name(line);
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); })) return false;
  const std::string value = header_value(line);
  return std::none_of(value.begin(), value.end(), [](char c) { return c != '\t' && is_control(c); });
}

// Lines of a header text: CR LF (or LF) separated, empty lines dropped.
std::vector<std::string> header_lines(LPCWSTR headers, DWORD length) {
  // A length of -1 means zero-terminated text; another length is taken as a count of characters.
  // The pointer must not be null, and both callers check that before they get here.
  std::wstring text = length == static_cast<DWORD>(-1) ? std::wstring(headers) : std::wstring(headers, length);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    // CR and LF each end a line, so a CR LF pair leaves an empty piece between them that is
    // dropped. For "A: 1\r\nB: 2" the pieces end at 4, 5 and 10: the first gives "A: 1", the
    // second is empty, the third gives "B: 2".
    std::size_t end = text.find_first_of(L"\r\n", start);
    if (end == std::wstring::npos) end = text.size();
    if (end > start) lines.push_back(to_utf8(text.substr(start, end - start)));
    // Steps over the separator. After the last piece start becomes size + 1, which ends the loop
    // even though its condition lets start equal the size.
    start = end + 1;
  }
  return lines;
}

// Finds the handle and casts it to the wanted type, or sets the last error and returns null, so
// that callers can return failure at once. An unknown handle and a handle of another kind get
// different error codes.
template <typename T>
std::shared_ptr<T> lookup(HINTERNET handle, internet_kind kind) {
  auto object = find_handle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // static_pointer_cast checks nothing at run time, so this comparison is what makes the cast
  // below valid. T and kind must name the same type at the call.
  if (object->kind != kind) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// Calls the object's status callback when it asked for `status`.
void notify(internet_object& object, DWORD status, LPVOID info, DWORD info_length) {
  WINHTTP_STATUS_CALLBACK callback;
  DWORD_PTR context;
  {
    // The callback and context are copied under the lock and the call is made after it is
    // released. A callback may call functions such as WinHttpSetOption or WinHttpCloseHandle on
    // the same handle, and these take that lock. For the same reason a caller of notify must not
    // hold it.
    std::lock_guard guard(object.lock);
    callback = object.callback;
    context = object.context;
    if (callback == nullptr || (object.notify_flags & status) == 0) return;
  }
  callback(object.handle, context, status, info, info_length);
}

// Reports a failed operation to the callback. TLS details go out first, for both kinds of handle;
// REQUEST_ERROR follows for asynchronous ones only, because a synchronous caller gets the code
// from the function's return and the last error.
void report_error(request_object& request, DWORD_PTR api, DWORD error) {
  // Once the handle is closed no more errors are delivered; HANDLE_CLOSING is what remains to
  // come.
  if (request.closed.load()) return;
  if (DWORD flags = request.exchange ? request.exchange->secure_failure_flags() : 0;
      flags != 0 && (error == ERROR_WINHTTP_SECURE_FAILURE || error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR)) {
    notify(request, WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, &flags, sizeof(flags));
  }
  if (!request.async) return;
  // The result lives on this stack frame, so the callback can use it only until it returns. The
  // api value tells it which call failed.
  WINHTTP_ASYNC_RESULT result{api, error};
  notify(request, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof(result));
}

// Runs one operation of a request: at once on the calling thread (synchronous
// handles), or queued to the request's own thread (asynchronous ones), which delivers
// the status callbacks in order and ends after HANDLE_CLOSING.
void run_operation(const std::shared_ptr<request_object>& request, std::function<void()> operation) {
  if (!request->async) {
    operation();
    return;
  }
  // Queueing, the thread_started test and the start of the thread happen under one lock, so two
  // calls at the same time cannot start two threads for a request.
  std::unique_lock guard(request->lock);
  request->operations.push_back(std::move(operation));
  if (!request->thread_started) {
    request->thread_started = true;
    // The thread is detached, so nobody joins it. Its copy of the shared_ptr keeps the request
    // alive until the loop ends, even when the handle has long left the table.
    std::thread([request] {
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock lock(request->lock);
          // The predicate covers an operation queued before the thread first waits, as well as
          // spurious wakeups.
          request->operations_ready.wait(lock, [&] { return !request->operations.empty(); });
          next = std::move(request->operations.front());
          request->operations.pop_front();
        }
        if (!next) return;  // the close: the last operation
        // Runs with the lock released, since operations call notify, which takes it. As one thread
        // runs them one after another, a read queued behind a send starts only when the send
        // operation has returned.
        next();
      }
    }).detach();
  }
  request->operations_ready.notify_one();
}

// Family 0 means no address and gives an empty string. Any family other than AF_INET and 0 is read
// as IPv6, and the buffer has room for the longest IPv6 text.
std::wstring address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof(text));
  } else if (address.ss_family != 0) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof(text));
  }
  return from_utf8(text);
}

// The proxy URL for a request from a WinHTTP proxy list ("host:port",
// "http=host:port;https=host:port", "http://host:port", ...).
std::string proxy_url(const std::wstring& list, bool secure) {
  std::string text = to_utf8(list);
  std::string chosen;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("; ", start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    // Moved on before the checks below, because they leave the iteration with continue; otherwise
    // an empty entry would be looked at for ever.
    start = end + 1;
    if (entry.empty()) continue;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) {
      const std::string scheme = entry.substr(0, eq);
      if (equals_nocase(scheme, secure ? "https" : "http") && chosen.empty()) chosen = entry.substr(eq + 1);
      continue;
    }
    // An entry without a scheme serves both kinds of request. The first usable entry wins, so in
    // "a:80;https=b:81" the plain one is taken even for a secure request.
    if (chosen.empty()) chosen = entry;
  }
  // An entry that names its own scheme keeps it; a bare host and port is reached over plain HTTP,
  // also when the request itself is secure.
  if (!chosen.empty() && chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
  return chosen;
}

// Maps one WinHTTP scheme to libcurl's bit. Zero stands for a scheme with no mapping, and
// WinHttpSetCredentials relies on that to refuse it.
long curl_auth(DWORD scheme) {
  switch (scheme) {
    case WINHTTP_AUTH_SCHEME_BASIC:
      return CURLAUTH_BASIC;
    case WINHTTP_AUTH_SCHEME_NTLM:
      return CURLAUTH_NTLM;
    case WINHTTP_AUTH_SCHEME_DIGEST:
      return CURLAUTH_DIGEST;
    case WINHTTP_AUTH_SCHEME_NEGOTIATE:
      return CURLAUTH_NEGOTIATE;
    default:
      return 0;
  }
}

// Both 0 and -1, which WinHttpSetTimeouts accepts, become 0, so a negative number does not reach
// the unsigned timeout fields in make_settings.
long timeout_ms(int value) { return value <= 0 ? 0 : value; }

bool is_address_literal(const std::string& text) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// The host name of a caller's "Host" header value ("name" or "name:port"); empty
// when the value is not a plain DNS name (an address, brackets, other characters).
std::string host_header_name(const std::string& value) {
  std::string name = value;
  // The first colon splits off the port, which must be all digits and is then dropped:
  // "a.test:8443" gives "a.test". An IPv6 value such as "::1" fails here, because the text after
  // its first colon is ":1".
  const auto colon = name.find(':');
  if (colon != std::string::npos) {
    const std::string port = name.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return {};
    name.resize(colon);
  }
  if (name.empty() || is_address_literal(name)) return {};
  const bool plain = std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
  return plain ? name : std::string();
}

// Turns the request, its connection and its session into the settings for one transfer. It returns
// false when no usable TLS version is enabled, which WinHttpSendRequest reports as
// ERROR_INVALID_PARAMETER. It takes the session's and the request's lock itself, so the caller
// lets go of request.lock before the call.
bool make_settings(request_object& request, const std::vector<std::string>& extra_headers, DWORD total_length,
                   transfer_settings& out) {
  connect_object& connection = *request.connection;
  session_object& session = *connection.session;
  std::string host = to_utf8(connection.server);
  // An IPv6 address needs brackets in a URL, or its colons would be taken for the port separator:
  // "::1" becomes "[::1]". A server already given in brackets is left alone.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  INTERNET_PORT port = connection.port;
  if (port == INTERNET_DEFAULT_PORT) port = request.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  out.secure = request.secure;
  // The URL carries just scheme, host and port. The path and query travel apart in request_target,
  // with "/" when the object name is empty.
  out.url = std::string(request.secure ? "https://" : "http://") + host + ":" + std::to_string(port) + "/";
  out.request_target = request.object_name.empty() ? "/" : request.object_name;
  out.method = request.verb;

  // -1 means that no Content-Length header was seen, which keeps it apart from a real length of 0.
  std::int64_t content_length = -1;
  bool chunked = false;
  for (const std::vector<std::string>* list :
       std::initializer_list<const std::vector<std::string>*>{&request.headers, &extra_headers}) {
    for (const auto& line : *list) {
      const std::string name = header_name(line);
      // When the caller gives no total length, its Content-Length header is taken out of the list
      // and sets the body size instead. That allows bodies beyond the 32 bits of total_length, for
      // example 5000000000. With a total length the header stays in the list and total_length sets
      // the size.
      if (equals_nocase(name, "Content-Length") && total_length == 0) {
        content_length = std::strtoll(header_value(line).c_str(), nullptr, 10);
        continue;
      }
      // The header still goes into the list below; the flag merely records that the caller frames
      // the chunks in the body it writes.
      if (equals_nocase(name, "Transfer-Encoding") && equals_nocase(header_value(line), "chunked")) chunked = true;
      out.headers.push_back(line);
    }
  }
  // The session's agent goes with every request whose headers name no agent of
  // their own, as WinHTTP sends it.
  const bool own_agent = std::any_of(out.headers.begin(), out.headers.end(),
                                     [](const std::string& line) { return equals_nocase(header_name(line), "User-Agent"); });
  if (!own_agent && !session.agent.empty()) out.headers.push_back("User-Agent: " + session.agent);
  // The first known size wins: total_length, then the header's length, then chunked. If none
  // applies the body fields keep their defaults.
  if (total_length > 0) {
    out.body_size = total_length;
  } else if (content_length >= 0) {
    out.body_size = content_length;
  } else if (chunked) {
    out.body_chunked_by_caller = true;
  }

  DWORD access;
  std::wstring proxy_list;
  {
    // Access type and proxy text are copied under one lock so that they belong together. A proxy
    // set on the request then replaces both, not just one of them.
    std::lock_guard guard(session.lock);
    access = session.access_type;
    proxy_list = session.proxy;
  }
  if (request.proxy_override) {
    access = request.proxy_override->dwAccessType;
    proxy_list = request.proxy_override_text;
  }
  // The list counts only for the named-proxy access type; with the other types out.proxy keeps its
  // default, even if a list was stored.
  if (access == WINHTTP_ACCESS_TYPE_NAMED_PROXY) out.proxy = proxy_url(proxy_list, request.secure);
  out.proxy_auth = curl_auth(request.proxy_scheme);
  out.proxy_user = request.proxy_user;
  out.proxy_password = request.proxy_password;
  out.server_auth = curl_auth(request.server_scheme);
  out.server_user = request.server_user;
  out.server_password = request.server_password;

  const DWORD ignore_peer =
      SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  // Peer verification is switched off only when all three flags are set. With
  // SECURITY_FLAG_IGNORE_UNKNOWN_CA alone verify_peer stays true, and ignore_unknown_ca carries
  // the single exception. The name check depends on its own flag further down.
  out.verify_peer = (request.security_flags & ignore_peer) != ignore_peer;
  out.ignore_unknown_ca = (request.security_flags & SECURITY_FLAG_IGNORE_UNKNOWN_CA) != 0;
  out.ignore_date = (request.security_flags & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) != 0;
  out.ignore_usage = (request.security_flags & SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE) != 0;
  out.verify_host = (request.security_flags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) == 0;

  // A secure request to an address that names its server in a "Host" header is
  // connected to that address while TLS (server name and certificate name check)
  // uses the named host, so that the name check stays on.
  if (out.secure && out.verify_host && is_address_literal(to_utf8(connection.server))) {
    for (const auto& line : out.headers) {
      // Only the first Host header is considered; the break ends the search even when its value is
      // not a plain name, and the URL then keeps the address.
      if (!equals_nocase(header_name(line), "Host")) continue;
      const std::string name = host_header_name(header_value(line));
      if (!name.empty()) {
        out.url = "https://" + name + ":" + std::to_string(port) + "/";
        out.connect_to = name + ":" + std::to_string(port) + ":" + host + ":" + std::to_string(port);
      }
      break;
    }
  }
  out.follow_redirects = request.follow_redirects;
  if (request.version.dwMajorVersion == 1 && request.version.dwMinorVersion == 0) {
    out.http_version = CURL_HTTP_VERSION_1_0;
  } else if (request.version.dwMajorVersion == 2) {
    out.http_version = CURL_HTTP_VERSION_2TLS;
  } else {
    out.http_version = CURL_HTTP_VERSION_1_1;
  }

  DWORD protocols;
  {
    std::lock_guard guard(request.lock);
    protocols = request.secure_protocols;
    out.connect_timeout_ms = timeout_ms(request.connect_timeout);
    out.send_timeout_ms = static_cast<DWORD>(timeout_ms(request.send_timeout));
    out.receive_timeout_ms = static_cast<DWORD>(timeout_ms(request.receive_timeout));
  }
  struct version_bit {
    DWORD bit;
    long min;
    long max;
  };
  // The rows must stay in rising order: the loop takes the minimum from the first enabled row and
  // the maximum from the last. TLS 1.0 together with 1.2 thus gives the range 1.0 to 1.2, with 1.1
  // inside it.
  const version_bit versions[] = {
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1, CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_0},
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_1},
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2, CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2},
      {WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3},
  };
  bool any = false;
  for (const auto& v : versions) {
    if ((protocols & v.bit) == 0) continue;
    if (!any) out.tls_min = v.min;
    out.tls_max = v.max;
    any = true;
  }
  // SSL 2 and SSL 3 have no row here, so a mask holding just those bits gives false, although
  // WinHttpSetOption accepts it.
  return any;
}

DWORD_PTR& dword_ptr_at(LPVOID buffer) { return *static_cast<DWORD_PTR*>(buffer); }

}  // namespace

// Opens a session, the root of the handle tree. The unnamed parameter, the proxy bypass list, is
// ignored, and a flag other than WINHTTP_FLAG_ASYNC is refused. Handles are registered last, so a
// failed call leaves nothing in the table.
HINTERNET WinHttpOpen(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR, DWORD flags) {
  if ((flags & ~WINHTTP_FLAG_ASYNC) != 0) return fail_with<HINTERNET>(ERROR_NOT_SUPPORTED, nullptr);
  if (access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && access_type != WINHTTP_ACCESS_TYPE_NO_PROXY &&
      access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY && access_type != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY)
    return fail_with<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  if (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY && (proxy == nullptr || *proxy == 0))
    return fail_with<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  // The agent becomes a header line: a control character in it could forge others.
  const std::string agent_text = narrow(agent);
  if (!std::all_of(agent_text.begin(), agent_text.end(), [](char c) { return c == '\t' || !is_control(c); }))
    return fail_with<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  auto session = std::make_shared<session_object>();
  session->agent = agent_text;
  session->async = (flags & WINHTTP_FLAG_ASYNC) != 0;
  session->access_type = access_type;
  if (proxy) session->proxy = proxy;
  return register_handle(session);
}

HINTERNET WinHttpConnect(HINTERNET session_handle, LPCWSTR server, INTERNET_PORT port, DWORD reserved) {
  auto session = lookup<session_object>(session_handle, internet_kind::session);
  if (!session) return nullptr;
  if (server == nullptr || *server == 0 || reserved != 0)
    return fail_with<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  auto connection = std::make_shared<connect_object>();
  // The connection holds a reference to its session, and a request holds one to its connection.
  // make_settings can therefore still read the agent and the proxy after the caller has closed the
  // parent handles.
  connection->session = session;
  connection->inherit_from(*session);
  connection->server = server;
  connection->port = port;
  return register_handle(connection);
}

// Checks the verb, object name and version, then registers the request; nothing is sent until
// WinHttpSendRequest. A null or empty verb means GET, and the unnamed referrer and accept-type
// parameters are ignored.
HINTERNET WinHttpOpenRequest(HINTERNET connect_handle, LPCWSTR verb, LPCWSTR object_name, LPCWSTR version,
                             LPCWSTR, LPCWSTR*, DWORD flags) {
  auto connection = lookup<connect_object>(connect_handle, internet_kind::connect);
  if (!connection) return nullptr;
  auto request = std::make_shared<request_object>();
  request->connection = connection;
  request->verb = verb && *verb ? narrow(verb) : "GET";
  request->object_name = narrow(object_name);
  if (!valid_verb(request->verb) || !valid_object_name(request->object_name))
    return fail_with<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
  request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  // A null or empty version, like "HTTP/1.1", leaves the request's default. HTTP/2 cannot be
  // chosen here, only through WINHTTP_OPTION_HTTP_VERSION.
  if (version && *version) {
    if (std::wstring_view(version) == L"HTTP/1.0") {
      request->version = {1, 0};
    } else if (std::wstring_view(version) != L"HTTP/1.1") {
      return fail_with<HINTERNET>(ERROR_INVALID_PARAMETER, nullptr);
    }
  }
  request->inherit_from(*connection);
  return register_handle(request);
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  // Taking the handle out of the table comes first, so of two closes one gets the object and the
  // other ERROR_INVALID_HANDLE. HANDLE_CLOSING is thereby delivered at most once for a handle.
  auto object = remove_handle(handle);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (object->kind != internet_kind::request) {
    notify(*object, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &object->handle, sizeof(HINTERNET));
    return TRUE;
  }
  auto request = std::static_pointer_cast<request_object>(object);
  // The flag is set before the lock is taken. If there is no exchange yet, WinHttpSendRequest
  // creates it under the same lock and then tests the flag, so one side or the other cancels the
  // transfer.
  request->closed.store(true);
  {
    std::lock_guard guard(request->lock);
    if (request->exchange) request->exchange->cancel();
  }
  auto closing = [request] {
    HINTERNET value = request->handle;
    notify(*request, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &value, sizeof(value));
  };
  if (!request->async) {
    closing();
    return TRUE;
  }
  // Queued behind operations still waiting, so their callbacks come before HANDLE_CLOSING. If the
  // request never ran an operation, this starts its thread just to deliver the notification.
  run_operation(request, closing);
  run_operation(request, nullptr);  // ends the request's thread
  return TRUE;
}

// Works on a handle of any kind and returns the callback it replaces. A null return means there
// was none before; failure is WINHTTP_INVALID_STATUS_CALLBACK. A null callback also clears the
// flags, which turns notifications off.
WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                 DWORD notification_flags, DWORD_PTR) {
  auto object = find_handle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WINHTTP_INVALID_STATUS_CALLBACK;
  }
  std::lock_guard guard(object->lock);
  WINHTTP_STATUS_CALLBACK previous = object->callback;
  object->callback = callback;
  object->notify_flags = callback ? notification_flags : 0;
  SetLastError(ERROR_SUCCESS);
  return previous;
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive) {
  // -1 is the lowest value accepted. All four are checked before one is stored, so a bad value
  // leaves the old timeouts as they were.
  if (resolve < -1 || connect < -1 || send < -1 || receive < -1) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  auto object = find_handle(handle);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  std::lock_guard guard(object->lock);
  object->resolve_timeout = resolve;
  object->connect_timeout = connect;
  object->send_timeout = send;
  object->receive_timeout = receive;
  return TRUE;
}

// Runs in two stages: options that fit any handle come first, then those for requests only, which
// must not have been sent yet. One lock covers both, so no exchange can appear between the check
// and the change.
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
  auto object = find_handle(handle);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (buffer == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  // Sets the last error itself, so the cases below simply return FALSE. A buffer larger than
  // needed is accepted.
  auto need = [&](std::size_t size) {
    if (length < size) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return length >= size;
  };
  auto dword = [&] { return *static_cast<const DWORD*>(buffer); };
  auto* request = object->kind == internet_kind::request ? static_cast<request_object*>(object.get()) : nullptr;
  std::lock_guard guard(object->lock);
  switch (option) {
    case WINHTTP_OPTION_CONTEXT_VALUE:
      if (!need(sizeof(DWORD_PTR))) return FALSE;
      object->context = dword_ptr_at(buffer);
      return TRUE;
    case WINHTTP_OPTION_RESOLVE_TIMEOUT:
    case WINHTTP_OPTION_CONNECT_TIMEOUT:
    case WINHTTP_OPTION_SEND_TIMEOUT:
    case WINHTTP_OPTION_RECEIVE_TIMEOUT: {
      if (!need(sizeof(DWORD))) return FALSE;
      // The DWORD is reinterpreted as signed, so 0xFFFFFFFF is stored as -1, which timeout_ms
      // later turns into 0.
      const int value = static_cast<int>(dword());
      if (option == WINHTTP_OPTION_RESOLVE_TIMEOUT) object->resolve_timeout = value;
      if (option == WINHTTP_OPTION_CONNECT_TIMEOUT) object->connect_timeout = value;
      if (option == WINHTTP_OPTION_SEND_TIMEOUT) object->send_timeout = value;
      if (option == WINHTTP_OPTION_RECEIVE_TIMEOUT) object->receive_timeout = value;
      return TRUE;
    }
    case WINHTTP_OPTION_SECURE_PROTOCOLS: {
      if (!need(sizeof(DWORD))) return FALSE;
      const DWORD known = WINHTTP_FLAG_SECURE_PROTOCOL_SSL2 | WINHTTP_FLAG_SECURE_PROTOCOL_SSL3 |
                          WINHTTP_FLAG_SECURE_PROTOCOL_TLS1 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1 |
                          WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
      if ((dword() & ~known) != 0) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
      object->secure_protocols = dword();
      return TRUE;
    }
    default:
      break;
  }
  if (request == nullptr) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, FALSE);
  // WinHttpSendRequest copies these values into the transfer's settings, so a change after that
  // would have no effect. The call fails instead.
  if (request->exchange) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, FALSE);
  switch (option) {
    case WINHTTP_OPTION_SECURITY_FLAGS:
      if (!need(sizeof(DWORD))) return FALSE;
      request->security_flags = dword();
      return TRUE;
    case WINHTTP_OPTION_PROXY: {
      if (!need(sizeof(WINHTTP_PROXY_INFO))) return FALSE;
      const auto& info = *static_cast<const WINHTTP_PROXY_INFO*>(buffer);
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && (info.lpszProxy == nullptr || *info.lpszProxy == 0))
        return fail_with(ERROR_INVALID_PARAMETER, FALSE);
      request->proxy_override = info;
      // The text is copied because the pointers inside the stored structure belong to the caller
      // and may not outlive this call. Read the proxy list from this copy, as make_settings does,
      // not from proxy_override.
      request->proxy_override_text = info.lpszProxy ? info.lpszProxy : L"";
      return TRUE;
    }
    case WINHTTP_OPTION_HTTP_VERSION: {
      if (!need(sizeof(HTTP_VERSION_INFO))) return FALSE;
      const auto& v = *static_cast<const HTTP_VERSION_INFO*>(buffer);
      // Allows exactly 1.0, 1.1 and 2.0.
      const bool ok = (v.dwMajorVersion == 1 && v.dwMinorVersion <= 1) || (v.dwMajorVersion == 2 && v.dwMinorVersion == 0);
      if (!ok) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
      request->version = v;
      return TRUE;
    }
    case WINHTTP_OPTION_DISABLE_FEATURE:
      if (!need(sizeof(DWORD))) return FALSE;
      // Redirects are the one feature acted on. Other bits succeed without effect, and no option
      // here turns redirects on again.
      if (dword() & WINHTTP_DISABLE_REDIRECTS) request->follow_redirects = false;
      return TRUE;
    case WINHTTP_OPTION_ENABLE_FEATURE:
      // Revocation checking is accepted and not performed.
      if (!need(sizeof(DWORD))) return FALSE;
      return TRUE;
    default:
      return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  }
}

BOOL WinHttpQueryOption(HINTERNET handle, DWORD option, LPVOID buffer, LPDWORD length) {
  auto object = find_handle(handle);
  if (!object) return fail_with(ERROR_INVALID_HANDLE, FALSE);
  if (length == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  // Serves the usual two-step query: with a null or too small buffer it stores the needed size and
  // fails, so the caller can allocate and ask again. On success the length becomes the number of
  // bytes written.
  auto give = [&](const void* data, DWORD size) {
    if (buffer == nullptr || *length < size) {
      *length = size;
      return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    std::memcpy(buffer, data, size);
    *length = size;
    return TRUE;
  };
  auto* request = object->kind == internet_kind::request ? static_cast<request_object*>(object.get()) : nullptr;
  std::unique_lock guard(object->lock);
  switch (option) {
    case WINHTTP_OPTION_CONTEXT_VALUE:
      return give(&object->context, sizeof(DWORD_PTR));
    case WINHTTP_OPTION_SECURE_PROTOCOLS:
      return give(&object->secure_protocols, sizeof(DWORD));
    case WINHTTP_OPTION_CONNECT_TIMEOUT:
      return give(&object->connect_timeout, sizeof(DWORD));
    case WINHTTP_OPTION_RECEIVE_TIMEOUT:
      return give(&object->receive_timeout, sizeof(DWORD));
    case WINHTTP_OPTION_SEND_TIMEOUT:
      return give(&object->send_timeout, sizeof(DWORD));
    default:
      break;
  }
  if (request == nullptr) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE, FALSE);
  transfer* exchange = request->exchange.get();
  switch (option) {
    case WINHTTP_OPTION_SECURITY_FLAGS: {
      DWORD flags = request->security_flags;
      // The secure bit is added to a copy, once the connection stands; the stored flags stay as
      // the caller set them.
      if (request->secure && exchange && exchange->connected()) flags |= SECURITY_FLAG_SECURE;
      return give(&flags, sizeof(flags));
    }
    case WINHTTP_OPTION_SERVER_CERT_CONTEXT: {
      // A caller that only asks for the size gets it even before there is a certificate. With a
      // buffer that is large enough, a missing certificate is a state error. Past both checks
      // exchange is not null and the certificate is not empty.
      if (buffer != nullptr && *length >= sizeof(PCCERT_CONTEXT) &&
          (exchange == nullptr || exchange->peer_certificate().empty()))
        return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, FALSE);
      if (buffer == nullptr || *length < sizeof(PCCERT_CONTEXT)) {
        *length = sizeof(PCCERT_CONTEXT);
        return fail_with(ERROR_INSUFFICIENT_BUFFER, FALSE);
      }
      const auto& der = exchange->peer_certificate();
      // Each query creates a new context, which then belongs to the caller, who releases it with
      // CertFreeCertificateContext.
      PCCERT_CONTEXT context =
          CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
      if (context == nullptr) return FALSE;
      *static_cast<PCCERT_CONTEXT*>(buffer) = context;
      *length = sizeof(PCCERT_CONTEXT);
      return TRUE;
    }
    case WINHTTP_OPTION_CONNECTION_INFO: {
      if (exchange == nullptr || !exchange->connected()) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, FALSE);
      WINHTTP_CONNECTION_INFO info{};
      info.cbSize = sizeof(info);
      info.LocalAddress = exchange->local_address();
      info.RemoteAddress = exchange->remote_address();
      return give(&info, sizeof(info));
    }
    default:
      return fail_with(ERROR_NOT_SUPPORTED, FALSE);
  }
}

BOOL WinHttpSetCredentials(HINTERNET handle, DWORD target, DWORD scheme, LPCWSTR user, LPCWSTR password, LPVOID) {
  auto request = lookup<request_object>(handle, internet_kind::request);
  if (!request) return FALSE;
  // curl_auth returning 0 marks a scheme that cannot be used. A null user is refused, while a null
  // password is stored as empty text by narrow.
  if (user == nullptr || curl_auth(scheme) == 0 ||
      (target != WINHTTP_AUTH_TARGET_SERVER && target != WINHTTP_AUTH_TARGET_PROXY))
    return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard guard(request->lock);
  if (target == WINHTTP_AUTH_TARGET_PROXY) {
    request->proxy_scheme = scheme;
    request->proxy_user = narrow(user);
    request->proxy_password = narrow(password);
  } else {
    request->server_scheme = scheme;
    request->server_user = narrow(user);
    request->server_password = narrow(password);
  }
  return TRUE;
}

BOOL WinHttpAddRequestHeaders(HINTERNET handle, LPCWSTR headers, DWORD headers_length, DWORD modifiers) {
  auto request = lookup<request_object>(handle, internet_kind::request);
  if (!request) return FALSE;
  if (headers == nullptr || headers_length == 0) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  std::lock_guard guard(request->lock);
  if (request->exchange) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, FALSE);
  const std::vector<std::string> lines = header_lines(headers, headers_length);
  // Each line is checked before the first is applied, so a malformed line anywhere in the text
  // leaves the request's headers unchanged.
  if (!std::all_of(lines.begin(), lines.end(), valid_header_line)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  for (const auto& line : lines) {
    const std::string name = header_name(line);
    auto existing = std::find_if(request->headers.begin(), request->headers.end(),
                                 [&](const std::string& h) { return equals_nocase(header_name(h), name); });
    const bool found = existing != request->headers.end();
    // The modifiers are tried in a fixed order: replace, add if new, coalesce, plain add. With
    // coalesce by comma, "Accept: a" and a new "Accept: b" become "Accept: a, b". Without a
    // modifier a second line of the same name is appended.
    if (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) {
      // Erasing makes the iterator invalid, so it is not used after this. A line with an empty
      // value, such as "X-A:", only removes the old header and adds none.
      if (found) request->headers.erase(existing);
      if (!header_value(line).empty()) request->headers.push_back(line);
    } else if (modifiers & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) {
      if (found) return fail_with(DWORD{12208}, FALSE);  // ERROR_WINHTTP_HEADER_ALREADY_EXISTS
      request->headers.push_back(line);
    } else if (found && (modifiers & (WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA | WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON))) {
      *existing += (modifiers & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA) ? ", " : "; ";
      *existing += header_value(line);
    } else {
      request->headers.push_back(line);
    }
  }
  return TRUE;
}

// Builds the transfer, then runs the send through run_operation. On an asynchronous handle TRUE
// means merely that the send was queued; its outcome arrives as SENDREQUEST_COMPLETE or
// REQUEST_ERROR.
BOOL WinHttpSendRequest(HINTERNET handle, LPCWSTR headers, DWORD headers_length, LPVOID optional,
                        DWORD optional_length, DWORD total_length, DWORD_PTR context) {
  auto request = lookup<request_object>(handle, internet_kind::request);
  if (!request) return FALSE;
  if (optional_length > 0 && optional == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  // The total covers the optional data and whatever WinHttpWriteData adds later. With 10 optional
  // bytes and a total of 0 it is raised to 10.
  if (total_length < optional_length) total_length = optional_length;
  std::vector<std::string> extra;
  if (headers != nullptr && headers_length != 0) extra = header_lines(headers, headers_length);
  if (!std::all_of(extra.begin(), extra.end(), valid_header_line)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  transfer_settings settings;
  {
    std::lock_guard guard(request->lock);
    // An exchange is created once per request, so a second send on the same handle fails here.
    if (request->exchange) return fail_with(ERROR_WINHTTP_INCORRECT_HANDLE_STATE, FALSE);
    // A context of 0 leaves one set earlier through WINHTTP_OPTION_CONTEXT_VALUE in place.
    if (context != 0) request->context = context;
  }
  if (!make_settings(*request, extra, total_length, settings)) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  {
    std::lock_guard guard(request->lock);
    request->exchange = std::make_unique<transfer>(std::move(settings));
    // Catches a close that came before the exchange existed and so had nothing to cancel.
    if (request->closed.load()) request->exchange->cancel();
  }
  // The data is copied because an asynchronous send runs after this function has returned, when
  // the caller may have reused the buffer.
  std::string body(static_cast<const char*>(optional), optional ? optional_length : 0);
  DWORD result = 0;
  // result is captured by reference, so the operation may write it only for synchronous handles,
  // where it finishes before this function returns. On the request's thread the variable would be
  // gone already. The functions below follow the same rule.
  run_operation(request, [request, body = std::move(body), &result] {
    transfer& exchange = *request->exchange;
    // The connection's notifications come while the request has not gone out yet, so
    // that a callback which rejects the server (and closes the handle) sends nothing.
    // (The hook runs inside send_request, while this operation holds the request.)
    request_object* self = request.get();
    exchange.set_connected_hook([self, &exchange] {
      request_object* request = self;
      // A copy of the name, since the callback takes its data through a non-const pointer. The
      // notification lengths here count characters, not bytes.
      std::wstring server = request->connection->server;
      std::wstring ip = address_text(exchange.remote_address());
      notify(*request, WINHTTP_CALLBACK_STATUS_RESOLVING_NAME, server.data(), static_cast<DWORD>(server.size()));
      notify(*request, WINHTTP_CALLBACK_STATUS_NAME_RESOLVED, ip.data(), static_cast<DWORD>(ip.size()));
      notify(*request, WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER, ip.data(), static_cast<DWORD>(ip.size()));
      notify(*request, WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER, ip.data(), static_cast<DWORD>(ip.size()));
      notify(*request, WINHTTP_CALLBACK_STATUS_SENDING_REQUEST, nullptr, 0);
      return !request->closed.load();
    });
    // True when the send ends here: the handle was closed meanwhile, or `err` failed it.
    auto ends = [&](DWORD err) {
      // The closed flag is tested before the error, so a failure caused by cancelling is not
      // reported as one. A synchronous caller gets ERROR_WINHTTP_OPERATION_CANCELLED, while an
      // asynchronous one hears nothing more from this send.
      if (request->closed.load()) {
        if (!request->async) result = ERROR_WINHTTP_OPERATION_CANCELLED;
        return true;
      }
      if (err) {
        if (!request->async) result = err;
        report_error(*request, API_SEND_REQUEST, err);
        return true;
      }
      return false;
    };
    DWORD err = exchange.send_request();
    // The hook holds a raw pointer and a reference that are good only while this operation runs,
    // so it is taken off before the operation ends.
    exchange.set_connected_hook(nullptr);
    // Called even when err is 0, because the handle may have been closed during a successful send.
    if (ends(err)) return;
    if (!body.empty() && ends(exchange.write_body(body.data(), body.size()))) return;
    // Counts the optional data sent here, not total_length; the rest is reported by
    // WinHttpWriteData.
    DWORD sent = static_cast<DWORD>(body.size());
    notify(*request, WINHTTP_CALLBACK_STATUS_REQUEST_SENT, &sent, sizeof(sent));
    notify(*request, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, nullptr, 0);
  });
  if (!request->async && result != 0) return fail_with(result, FALSE);
  return TRUE;
}

namespace {

// Finds a request that already has an exchange, as the calls below need one. On an asynchronous
// handle it exists as soon as WinHttpSendRequest returns, so they may be queued while the send is
// still running.
std::shared_ptr<request_object> sent_request(HINTERNET handle) {
  auto request = lookup<request_object>(handle, internet_kind::request);
  if (!request) return nullptr;
  std::lock_guard guard(request->lock);
  if (!request->exchange) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return nullptr;
  }
  return request;
}

}  // namespace

// Queues or performs one write of body data. The buffer is not copied, so an asynchronous caller
// must keep it unchanged until WRITE_COMPLETE or an error arrives.
BOOL WinHttpWriteData(HINTERNET handle, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written) {
  auto request = sent_request(handle);
  if (!request) return FALSE;
  if (buffer == nullptr && bytes_to_write != 0) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (!request->async && bytes_written == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  // On asynchronous handles this zero is all that is stored through the pointer. The real count
  // comes with WRITE_COMPLETE, as the caller's variable may be gone by then.
  if (bytes_written) *bytes_written = 0;
  DWORD result = 0;
  run_operation(request, [request, buffer, bytes_to_write, bytes_written, &result] {
    DWORD err = request->exchange->write_body(buffer, bytes_to_write);
    // A close overrides the outcome, even a success. report_error then stays silent, so only a
    // synchronous caller sees this code.
    if (request->closed.load()) err = ERROR_WINHTTP_OPERATION_CANCELLED;
    if (err) {
      if (!request->async) result = err;
      report_error(*request, API_WRITE_DATA, err);
      return;
    }
    DWORD written = bytes_to_write;
    if (!request->async) *bytes_written = written;
    notify(*request, WINHTTP_CALLBACK_STATUS_REQUEST_SENT, &written, sizeof(written));
    notify(*request, WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE, &written, sizeof(written));
  });
  if (!request->async && result != 0) return fail_with(result, FALSE);
  return TRUE;
}

// Has the exchange receive the response, then announces the headers. It needs a request that was
// sent, and on an asynchronous handle it waits its turn behind queued sends and writes.
BOOL WinHttpReceiveResponse(HINTERNET handle, LPVOID reserved) {
  if (reserved != nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  auto request = sent_request(handle);
  if (!request) return FALSE;
  DWORD result = 0;
  run_operation(request, [request, &result] {
    notify(*request, WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE, nullptr, 0);
    DWORD err = request->exchange->receive_response();
    if (request->closed.load()) err = ERROR_WINHTTP_OPERATION_CANCELLED;
    if (err) {
      if (!request->async) result = err;
      report_error(*request, API_RECEIVE_RESPONSE, err);
      return;
    }
    DWORD received = 0;
    // Adds 2 per line for its CR LF: two lines of 15 and 10 characters count as 17 + 12 = 29.
    for (const auto& line : request->exchange->header_lines()) received += static_cast<DWORD>(line.size() + 2);
    notify(*request, WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED, &received, sizeof(received));
    notify(*request, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, nullptr, 0);
  });
  if (!request->async && result != 0) return fail_with(result, FALSE);
  return TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET handle, LPDWORD bytes_available) {
  auto request = sent_request(handle);
  if (!request) return FALSE;
  DWORD result = 0;
  run_operation(request, [request, bytes_available, &result] {
    std::size_t available = 0;
    DWORD err = request->exchange->data_available(available);
    if (request->closed.load()) err = ERROR_WINHTTP_OPERATION_CANCELLED;
    if (err) {
      if (!request->async) result = err;
      report_error(*request, API_QUERY_DATA_AVAILABLE, err);
      return;
    }
    // Caps the count at what a DWORD holds. Without it 0x100000000 available bytes would be cut to
    // 0, and the caller would take that for the end of the body.
    DWORD count = static_cast<DWORD>(std::min<std::size_t>(available, 0xFFFFFFFFu));
    // The pointer may be null for either kind of handle; the count then comes only through
    // DATA_AVAILABLE.
    if (!request->async && bytes_available) *bytes_available = count;
    notify(*request, WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, &count, sizeof(count));
  });
  if (!request->async && result != 0) return fail_with(result, FALSE);
  return TRUE;
}

// Reads up to bytes_to_read bytes straight into the caller's buffer, which on an asynchronous
// handle must stay valid until READ_COMPLETE or an error.
BOOL WinHttpReadData(HINTERNET handle, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read) {
  auto request = sent_request(handle);
  if (!request) return FALSE;
  if (buffer == nullptr && bytes_to_read != 0) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (!request->async && bytes_read == nullptr) return fail_with(ERROR_INVALID_PARAMETER, FALSE);
  if (bytes_read) *bytes_read = 0;
  DWORD result = 0;
  run_operation(request, [request, buffer, bytes_to_read, bytes_read, &result] {
    std::size_t read = 0;
    DWORD err = request->exchange->read_body(buffer, bytes_to_read, read);
    if (request->closed.load()) err = ERROR_WINHTTP_OPERATION_CANCELLED;
    if (err) {
      if (!request->async) result = err;
      report_error(*request, API_READ_DATA, err);
      return;
    }
    if (!request->async) *bytes_read = static_cast<DWORD>(read);
    // Here the info pointer is the caller's own buffer and the length is the number of bytes read,
    // whereas WRITE_COMPLETE points to a count.
    notify(*request, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, buffer, static_cast<DWORD>(read));
  });
  if (!request->async && result != 0) return fail_with(result, FALSE);
  return TRUE;
}

// Automatic proxy lookup is not offered. The call fails without touching the output structure, so
// a caller has to be ready to go on without a result.
BOOL WinHttpGetProxyForUrl(HINTERNET, LPCWSTR, WINHTTP_AUTOPROXY_OPTIONS*, WINHTTP_PROXY_INFO*) {
  return fail_with(ERROR_NOT_SUPPORTED, FALSE);
}
