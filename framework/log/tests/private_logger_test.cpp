/*
 * Checks that a private logger scrambles message texts before they reach a sink, and where its key
 * comes from. The helpers reverse the scrambling: they decode the Base64 after the "~", apply the
 * key again and cut off the random letters, so tests can compare plain text. A scripted number
 * source makes those letters predictable when the scrambling is tested alone. The key tests write
 * to the registry and delete their entry afterwards, because other tests here expect the default
 * key.
 */
#include "framework/log/private_logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/base64.h"
#include "framework/core/exceptions.h"
#include "framework/log/detail/log_line_format.h"
#include "framework/log/detail/log_scramble.h"
#include "framework/log/log_context.h"
#include "framework/log/tests/sink_capture.h"
#include "platform/registry/registry.h"

namespace kvn::log {
namespace {

using detail::private_log_key;
using testing::captured_stream;

constexpr Location where = make_location("kestrox", "85DA1B17", 31);

// Undoes the scrambling: the Base64 after "~", XORed with the key.
std::string unscramble(const std::string& scrambled, const private_log_key& key) {
  // Text without the marker is returned in a readable wrapper, so the comparison in the test fails
  // and shows what was logged.
  if (scrambled.empty() || scrambled[0] != '~') return "<not scrambled: " + scrambled + ">";
  const std::wstring encoded(scrambled.begin() + 1, scrambled.end());
  const auto bytes = kvn::base64_decode(encoded.c_str(), encoded.size());
  std::string plain(bytes.begin(), bytes.end());
  // XOR with the same repeating key restores the text; byte 16 uses key byte 0 again.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ key[i % key.size()]);
  return plain;
}

// The plain text of a scrambled message with its random prefix removed; checks
// the prefix's shape.
std::string unscrambled_text(const std::string& scrambled, const private_log_key& key) {
  const std::string plain = unscramble(scrambled, key);
  const std::size_t blank = plain.find(' ');
  // The prefix is zero to four letters followed by a blank: "ayab x" has its blank at 4 and yields
  // "x". With no blank at all, the check fails and the whole text is returned.
  bool letters = blank != std::string::npos && blank <= 4;
  for (std::size_t i = 0; letters && i < blank; ++i) letters = plain[i] >= 'a' && plain[i] <= 'y';
  EXPECT_TRUE(letters) << plain;
  return letters ? plain.substr(blank + 1) : plain;
}

std::vector<std::uint64_t> g_draws;
std::size_t g_next_draw = 0;
// The scrambler is given a plain function here, so the script lives in globals. Tests must set
// g_draws and reset g_next_draw before use; the draws repeat when they run out.
std::uint64_t scripted_draw() { return g_draws[g_next_draw++ % g_draws.size()]; }

TEST(log_scramble, ScrambledForm) {
  const private_log_key key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // 4 letters: 0 -> 'a', 24 -> 'y', 25 -> 'a' ('z' never occurs), 51 -> 'b'.
  g_draws = {9, 0, 24, 25, 51};
  g_next_draw = 0;
  const std::string scrambled = detail::scramble_message("x\r\ny\nz", key, &scripted_draw);
  // Line breaks inside a scrambled message are followed by 64 blanks, added before the scrambling.
  const std::string indent(64, ' ');
  EXPECT_EQ(unscramble(scrambled, key), "ayab x\n" + indent + "y\n" + indent + "z");
  // The search starts at 1 to skip the "~". Since only Base64 characters follow, the message holds
  // no line break and stays on one line in a sink.
  EXPECT_EQ(scrambled.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 1),
            std::string::npos);

  g_draws = {5};  // 5 mod 5: no letters
  g_next_draw = 0;
  // An empty message still carries the separating blank, so the result is not empty.
  EXPECT_EQ(unscramble(detail::scramble_message("", key, &scripted_draw), key), " ");
}

class private_logger_key : public ::testing::Test {
 protected:
  // Runs after each test of this fixture, also after a failed one, so a stored key does not reach
  // later tests.
  void TearDown() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, detail::private_log_key_location().c_str()); }

  static void store(DWORD type, const std::vector<std::uint8_t>& data) {
    HKEY key = nullptr;
    // Opens the key if it already exists, so calling store again replaces the earlier value.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, detail::private_log_key_location().c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    ASSERT_EQ(RegSetValueExW(key, detail::private_log_key_value_name, 0, type, data.data(),
                             static_cast<DWORD>(data.size())),
              0);
    RegCloseKey(key);
  }
};

TEST_F(private_logger_key, KeyIsAProductSettingWithADefault) {
  const std::vector<std::uint8_t> custom = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                            0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  private_log_key custom_key;
  std::copy(custom.begin(), custom.end(), custom_key.begin());
  const private_log_key& fallback = detail::default_private_log_key();

  EXPECT_EQ(detail::read_private_log_key(), fallback);  // absent
  struct Case {
    const char* name;
    DWORD type;
    std::vector<std::uint8_t> data;
    private_log_key expected;
  };
  // Only a binary value of exactly 16 bytes is taken; any other length or type gives the default
  // key.
  const Case cases[] = {
      {"16 bytes", REG_BINARY, custom, custom_key},
      {"15 bytes", REG_BINARY, std::vector<std::uint8_t>(custom.begin(), custom.end() - 1), fallback},
      {"17 bytes", REG_BINARY, [&] { auto d = custom; d.push_back(0); return d; }(), fallback},
      {"not binary", REG_DWORD, {1, 0, 0, 0}, fallback},
  };
  for (const Case& c : cases) {
    // The valid key is stored first, so the fallback expected in the next rows also shows that
    // each read looks at the registry anew.
    store(c.type, c.data);
    EXPECT_EQ(detail::read_private_log_key(), c.expected) << c.name;
  }

  // A private logger made now scrambles with the stored key.
  store(REG_BINARY, custom);
  auto logger = PrivateLogger::Create();
  captured_stream stream;
  logger->SetStreamOutput(stream.get(), 0);
  logger->Log(2, where, "secret text");
  const auto lines = stream.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
  EXPECT_EQ(unscrambled_text(lines[0].substr(detail::line_prefix_width), custom_key), "secret text");
}

TEST(private_logger, EverySinkGetsOnlyScrambledMessages) {
  auto logger = PrivateLogger::Create();
  captured_stream stream;
  logger->SetStreamOutput(stream.get(), 0);
  const private_log_key& key = detail::default_private_log_key();
  {
    context::scope scope("Visible");
    logger->LogException(2, where, kvn::exceptions::error(5, "boom"), "while working");
    logger->LogW(2, where, L"line one\r\nline two");
    logger->LogExceptionW(2, where, std::runtime_error("plain"), L"");
  }
  const auto lines = stream.lines();
  // The private logger writes an exception's text and its description as separate records, so the
  // calls give 2 + 1 + 2 = 5 lines.
  ASSERT_EQ(lines.size(), 5u);
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    const std::string message = line.substr(detail::line_prefix_width);
    // Searching backwards from position 0 tests for a leading match: the context stays readable
    // and only the message is scrambled.
    ASSERT_EQ(message.rfind("{Visible} ~", 0), 0u) << line;
    // "{Visible} " is 10 characters long, so the rest starts at the "~" that unscramble expects.
    texts.push_back(unscrambled_text(message.substr(10), key));
  }
  const std::string indent(64, ' ');
  EXPECT_EQ(texts[0], "while working");
  EXPECT_EQ(texts[1], "Exception: boom\n" + indent + "Code: 0x00000005 (5)");
  EXPECT_EQ(texts[2], "line one\n" + indent + "line two");
  // The empty text given with the last exception is still logged, as a scrambled record of its
  // own.
  EXPECT_EQ(texts[3], "");
  EXPECT_EQ(texts[4], "Exception: plain");
}

}  // namespace
}  // namespace kvn::log
