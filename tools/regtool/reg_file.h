// The .reg text form of registry trees ("Windows Registry Editor Version 5.00"):
// export of a key with everything below it, and import of such a text. Values are
// written from their stored bytes, so every type and every byte survives a round
// trip: "text" for well-formed REG_SZ, dword: for 4-byte REG_DWORD, hex: for
// REG_BINARY, hex(N): for everything else (hex(2) REG_EXPAND_SZ, hex(7)
// REG_MULTI_SZ, hex(b) REG_QWORD, as UTF-16LE bytes for the string types).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/registry/registry_refusal.h"

namespace kvn::regtool {

// A root key by its name ("HKEY_LOCAL_MACHINE" or "HKLM", ...), or null.
HKEY root_by_name(std::wstring_view name);
// Splits "ROOT\sub\path" into the root key and the sub-key path; false when the
// root is unknown.
bool split_key_name(std::wstring_view full, HKEY& root, std::wstring& root_name, std::wstring& sub_key);

struct result {
  LONG status = 0;      // registry status, or ERROR_INVALID_DATA for bad text
  std::string message;  // what failed, for the user
  // For ERROR_ACCESS_DENIED from a change of a key: why the registry refused it.
  kvn::platform::registry_refusal refusal = kvn::platform::registry_refusal::none;
  bool ok() const { return status == 0; }
};

// The result of a change of the key `sub_key` below `root` that the registry
// answered `status`, with the reason of a refusal (`deletion`: the key's tree was
// to be deleted).
result refused_change(LONG status, std::string message, HKEY root, std::wstring_view sub_key, bool deletion);

// The .reg text of a key and its subtree (without the file's byte-order mark).
// Names are written so that import reads them back; a key or value whose name
// holds a line break (CR or LF), which the line-based text can't carry, is
// refused with ERROR_INVALID_DATA and a message naming it.
result export_key(std::wstring_view full_key_name, std::wstring& text);
// Applies a .reg text: creates keys and sets values; "[-KEY]" deletes a tree and
// "name"=- a value. The whole text or nothing: it is read in full first and then
// applied in one store update, so an error anywhere (bad text, or a change the
// registry refuses) leaves the registry as it was; the message gives its line. A
// key name that the registry would not hold as written (a NUL inside it, an empty
// component "\\") is bad text.
result import_text(std::wstring_view text);

// Imports a .reg file's bytes (see decode_file and import_text); a UTF-16 file of
// an odd length (half a character at its end) is refused with ERROR_INVALID_DATA
// and the line of that half character.
result import_file(const std::string& bytes);

// File contents to text: UTF-16LE with a byte-order mark, or UTF-8 (with or without one).
std::wstring decode_file(const std::string& bytes);
// Text to the file form of the .reg format: UTF-16LE with a byte-order mark.
std::string encode_file(std::wstring_view text);

}  // namespace kvn::regtool
