// String bindings: compose and parse, with backslash escaping of the special characters.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/rpc/detail/rpc_internal.h"

namespace {

// Converts between the one-line text of a binding, object@protseq:address[endpoint,options], and
// its separate parts. Composing escapes each part and joins them with the separators; both the
// public parse call and the internal one go through parse, which undoes the escapes and rejects
// malformed text. Strings handed out through the RPC_WSTR interface are fresh heap copies that the
// caller owns.
bool special(wchar_t c) {
  return c == L'\\' || c == L'@' || c == L':' || c == L'[' || c == L']' || c == L',' || c == L'=' || c == L'"';
}

// Null gives an empty string, so callers can pass absent parts unchecked. An endpoint a]b becomes
// a\]b, which read_part turns back into a]b.
std::wstring escape(const wchar_t* text) {
  std::wstring out;
  if (text == nullptr) return out;
  for (const wchar_t* p = text; *p; ++p) {
    if (special(*p)) out += L'\\';
    out += *p;
  }
  return out;
}

// The size counts the terminator, so empty text still yields a valid one-character block. Null
// means only that the allocation failed.
RPC_WSTR copy_out(const std::wstring& text) {
  auto* out = static_cast<WCHAR*>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
  if (out != nullptr) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return out;
}

struct parsed_binding {
  std::wstring object, protseq, address, endpoint, options;
};

// Splits the text; nullopt when malformed.
std::optional<parsed_binding> parse(const wchar_t* text) {
  parsed_binding out;
  std::wstring s = text;
  std::size_t i = 0;
  // Reads until one of `stops` (unescaped) or the end; unescapes.
  auto read_part = [&](const wchar_t* stops, std::wstring& into) -> bool {
    while (i < s.size()) {
      wchar_t c = s[i];
      if (c == L'\\') {
        // A backslash that ends the text has nothing to escape, so the text is malformed.
        if (i + 1 >= s.size()) return false;
        into += s[i + 1];
        i += 2;
        continue;
      }
      // Leaves i on the stop character, not past it. Reaching the end of the text also returns
      // true, so callers that need the separator must check i themselves.
      if (std::wcschr(stops, c) != nullptr) return true;
      if (special(c)) return false;  // an unescaped special character out of place
      into += c;
      ++i;
    }
    return true;
  };
  // An object UUID before '@', if any (it contains no special characters).
  const std::size_t at = s.find(L'@');
  const std::size_t colon = s.find(L':');
  // An '@' counts only before the first ':'. In ncalrpc:[a\@b] the colon is at 7 and the '@' at
  // 11, so there is no object.
  if (at != std::wstring::npos && (colon == std::wstring::npos || at < colon)) {
    out.object = s.substr(0, at);
    // A backslash here means the '@' found was an escaped one or the object has escapes; neither
    // is accepted.
    if (out.object.find(L'\\') != std::wstring::npos) return std::nullopt;
    i = at + 1;
  }
  if (!read_part(L":", out.protseq) || i >= s.size() || s[i] != L':') return std::nullopt;
  ++i;
  // The text may end after the address, which leaves endpoint and options empty.
  if (!read_part(L"[", out.address)) return std::nullopt;
  if (i < s.size()) {
    ++i;  // '['
    if (!read_part(L",]", out.endpoint) || i >= s.size()) return std::nullopt;
    if (s[i] == L',') {
      ++i;
      // Options: key=value pairs; '=' and ',' are kept as they are.
      while (i < s.size() && s[i] != L']') {
        // Only the backslash escape is undone here, matching the composer, so a=b,c=d comes
        // through unchanged and \] yields a literal ']' without ending the list.
        if (s[i] == L'\\') {
          if (i + 1 >= s.size()) return std::nullopt;
          out.options += s[i + 1];
          i += 2;
          continue;
        }
        out.options += s[i++];
      }
      if (i >= s.size()) return std::nullopt;
    }
    ++i;  // ']'
    // Nothing may follow the closing bracket: ncalrpc:[x]y is rejected.
    if (i != s.size()) return std::nullopt;
  }
  if (out.protseq.empty()) return std::nullopt;
  return out;
}

}  // namespace

RPC_STATUS RpcStringBindingComposeW(RPC_WSTR obj_uuid, RPC_WSTR protseq, RPC_WSTR network_addr, RPC_WSTR endpoint,
                                    RPC_WSTR options, RPC_WSTR* string_binding) {
  if (string_binding == nullptr) return RPC_S_INVALID_ARG;
  std::wstring text;
  if (obj_uuid != nullptr && *obj_uuid != L'\0') {
    UUID check{};
    // The object is appended without escaping, so it must first prove to be a UUID.
    if (UuidFromStringW(obj_uuid, &check) != RPC_S_OK) return RPC_S_INVALID_STRING_UUID;
    text += obj_uuid;
    text += L'@';
  }
  text += escape(protseq);
  text += L':';
  text += escape(network_addr);
  const bool has_endpoint = endpoint != nullptr && *endpoint != L'\0';
  const bool has_options = options != nullptr && *options != L'\0';
  // Options without an endpoint still need the brackets, giving [,options]; with neither, the text
  // ends after the address.
  if (has_endpoint || has_options) {
    text += L'[';
    text += escape(endpoint);
    if (has_options) {
      text += L',';
      for (const wchar_t* p = options; *p; ++p) {
        // Only these two would be misread inside the options, so '=' and ',' stay readable: k=a]
        // is written k=a\].
        if (*p == L'\\' || *p == L']') text += L'\\';
        text += *p;
      }
    }
    text += L']';
  }
  *string_binding = copy_out(text);
  return *string_binding ? RPC_S_OK : RPC_S_OUT_OF_MEMORY;
}

RPC_STATUS RpcStringBindingParseW(RPC_WSTR string_binding, RPC_WSTR* obj_uuid, RPC_WSTR* protseq,
                                  RPC_WSTR* network_addr, RPC_WSTR* endpoint, RPC_WSTR* network_options) {
  // Clearing every output first means a failed parse leaves no stale pointers, and the clean-up
  // below meets only nulls or strings allocated by this call.
  for (RPC_WSTR* out : {obj_uuid, protseq, network_addr, endpoint, network_options})
    if (out != nullptr) *out = nullptr;
  if (string_binding == nullptr) return RPC_S_INVALID_STRING_BINDING;
  const auto parsed = parse(string_binding);
  if (!parsed) return RPC_S_INVALID_STRING_BINDING;
  const std::pair<RPC_WSTR*, const std::wstring*> parts[] = {{obj_uuid, &parsed->object},
                                                            {protseq, &parsed->protseq},
                                                            {network_addr, &parsed->address},
                                                            {endpoint, &parsed->endpoint},
                                                            {network_options, &parsed->options}};
  for (const auto& [out, value] : parts) {
    // A null output means the caller doesn't want that part. A wanted part missing from the text
    // comes back as an allocated empty string, not null.
    if (out == nullptr) continue;
    *out = copy_out(*value);
    if (*out == nullptr) {
      // All or nothing: the copies already made are released before reporting failure.
      for (const auto& [o, v] : parts)
        if (o != nullptr) RpcStringFreeW(o);
      return RPC_S_OUT_OF_MEMORY;
    }
  }
  return RPC_S_OK;
}

namespace kvn::platform::rpc::detail {

// Splits a string binding into the parts a client binding needs.
RPC_STATUS parse_string_binding(const wchar_t* text, UUID* object, std::wstring* address, std::wstring* endpoint,
                                std::wstring* options) {
  if (text == nullptr) return RPC_S_INVALID_STRING_BINDING;
  const auto parsed = parse(text);
  if (!parsed) return RPC_S_INVALID_STRING_BINDING;
  // The public parse call accepts other protocol sequences; this restriction applies to client
  // bindings only.
  if (parsed->protseq != L"ncalrpc") return RPC_S_PROTSEQ_NOT_SUPPORTED;
  // Stays nil when the text has no object. The outputs are written only after the last check, so
  // an error leaves them untouched.
  UUID uuid{};
  if (!parsed->object.empty() && UuidFromStringW(const_cast<wchar_t*>(parsed->object.c_str()), &uuid) != RPC_S_OK)
    return RPC_S_INVALID_STRING_UUID;
  *object = uuid;
  *address = parsed->address;
  *endpoint = parsed->endpoint;
  *options = parsed->options;
  return RPC_S_OK;
}

std::wstring compose_string_binding(const UUID& object, const std::wstring& endpoint) {
  std::wstring text;
  // A nil object is omitted, and so is one whose conversion to text fails; the result is then just
  // ncalrpc:[endpoint].
  if (!(object == UUID{})) {
    RPC_WSTR uuid = nullptr;
    if (UuidToStringW(&object, &uuid) == RPC_S_OK) {
      text += uuid;
      text += L'@';
      RpcStringFreeW(&uuid);
    }
  }
  text += L"ncalrpc:[";
  text += escape(endpoint.c_str());
  text += L']';
  return text;
}

// Gives code outside this file's unnamed namespace the same allocation as the public calls,
// including null on failure.
RPC_WSTR copy_string(const std::wstring& text) { return copy_out(text); }

}  // namespace kvn::platform::rpc::detail
