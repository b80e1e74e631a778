/*
 * Builds the scrambled text in one working string, where padding and line-break changes must come
 * before the XOR, which hides the characters they look for.
 */
#include "framework/log/detail/log_scramble.h"

#include "framework/core/base64.h"
#include "framework/core/string_edit.h"

namespace kvn::log::detail {

std::string scramble_message(std::string_view text, const private_log_key& key, std::uint64_t (*draw)()) {
  std::string plain;
  const std::uint64_t letters = draw() % 5;
  for (std::uint64_t i = 0; i < letters; ++i) plain += static_cast<char>('a' + draw() % 25);
  plain += ' ';
  plain += text;
  kvn::replace_all(plain, "\r\n", "\n");
  kvn::replace_all(plain, "\n", "\n" + std::string(64, ' '));
  // The index counts the prefix too, so its length shifts the text against the key: after 2
  // letters and the blank, the text starts at key[3].
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ key[i % key.size()]);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
  const std::wstring encoded = kvn::base64_encode(bytes, bytes + plain.size());
  std::string result;
  result.reserve(encoded.size() + 1);
  result += '~';
  for (wchar_t c : encoded) result += static_cast<char>(c);
  return result;
}

}  // namespace kvn::log::detail
