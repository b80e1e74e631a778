/*
 * Checks the value types beneath the HTTP client without any network: byte streams, header list
 * and URL. Both input streams run through the same steps by way of IInputStream, so a difference
 * between them has to be written down as an expected value. Errors are compared by their full
 * text, which makes the wording part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/core/text_conversion.h"
#include "framework/net/http_headers.h"
#include "framework/net/streams.h"
#include "framework/net/url.h"

namespace {

using kvn::net::ContainerOutputStream;
using kvn::net::ContainerRefInputStream;
using kvn::net::HttpHeaders;
using kvn::net::IInputStream;
using kvn::net::SimpleBufInputStream;
using kvn::net::Url;

// Another exception type passes through and fails the test. "(no error)" equals none of the
// expected texts, so a missing exception shows up in the comparison.
std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const kvn::exceptions::error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ByteStreams, ReadStopsAtTheEndOfBothInputStreams) {
  const std::string text = "abcdef";
  SimpleBufInputStream simple(std::vector<std::uint8_t>(text.begin(), text.end()));
  // This stream keeps only a reference, so `text` is a named variable declared before it and
  // outlives it.
  ContainerRefInputStream<std::string> container(text);
  for (IInputStream* stream : std::initializer_list<IInputStream*>{&simple, &container}) {
    char buffer[16] = {};
    EXPECT_EQ(stream->Size(), 6);
    // A read of length 0 must not move the position, or the next read would not return 4 bytes.
    EXPECT_EQ(stream->Read(buffer, 0), 0);
    EXPECT_EQ(stream->Read(buffer, 4), 4);
    EXPECT_EQ(stream->Read(buffer, 4), 2) << "a read across the end gives the rest";
    // Only the first two characters were overwritten; "cd" from the previous read still follows
    // them in the buffer.
    EXPECT_EQ(std::string(buffer, 2), "ef");
    EXPECT_EQ(stream->Read(buffer, 4), 0);
    EXPECT_EQ(stream->Size(), 6) << "the size is the whole length, not the remainder";
  }
}

TEST(ByteStreams, SeekFromEachOriginAndItsErrors) {
  const std::string text = "0123456789";
  SimpleBufInputStream simple(std::vector<std::uint8_t>(text.begin(), text.end()));
  ContainerRefInputStream<std::string> container(text);
  const std::string container_name =
      "kvn::net::ContainerRefInputStream<class std::basic_string<char,struct std::char_traits<char>,class "
      "std::allocator<char> > >";
  struct named {
    IInputStream* stream;
    std::string name;
    // Where the stream stands after the rejected seeks: the simple buffer moves to its end, 10,
    // while the container stream stays at 3.
    std::int64_t position_after_invalid;
  };
  for (const named& s : {named{&simple, "kvn::net::SimpleBufInputStream", 10}, named{&container, container_name, 3}}) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.stream->Seek(0, 2), 10) << "the end itself is a valid target";
    EXPECT_EQ(s.stream->Seek(2, 0), 2);
    EXPECT_EQ(s.stream->Seek(1, 1), 3);
    // One past the end: 10 + 1 = 11 is the smallest target that is rejected.
    EXPECT_EQ(error_text([&] { s.stream->Seek(1, 2); }), s.name + "::Seek: Invalid seek");
    // The streams start from different positions here, 10 and 3, but both targets, -10 and -17,
    // are negative and rejected.
    EXPECT_EQ(error_text([&] { s.stream->Seek(-20, 1); }), s.name + "::Seek: Invalid seek");
    // An unknown origin is refused before a target exists, so neither stream moves and the read
    // below still sees the position left by the invalid seeks.
    EXPECT_EQ(error_text([&] { s.stream->Seek(0, 3); }), s.name + "::Seek: Unknown seek method value");
    char c = 0;
    const std::int64_t read = s.stream->Read(&c, 1);
    if (s.position_after_invalid == 10) {
      EXPECT_EQ(read, 0) << "the simple buffer sits at the end after an invalid seek";
    } else {
      ASSERT_EQ(read, 1);
      EXPECT_EQ(c, '3') << "the container stream keeps its position";
    }
  }
  // Overrides only the pure virtual methods, so the call reaches the interface's own Seek, which
  // reports -1 instead of throwing.
  struct plain : IInputStream {
    std::int64_t Size() override { return 0; }
    std::int64_t Read(void*, std::int64_t) override { return 0; }
  } not_seekable;
  EXPECT_EQ(not_seekable.Seek(0, 0), -1);
}

TEST(ByteStreams, ContainerOutputCollectsAndRefusesAboveOneGiB) {
  ContainerOutputStream<std::string> out;
  out.Reserve(16);
  out.Write("ab", 2);
  out.Write("cd", 2);
  EXPECT_EQ(out.Size(), 4);
  EXPECT_EQ(out.Get(), "abcd");
  // 1073741825 is one byte above max_size, the smallest length that is refused.
  EXPECT_THROW(out.Reserve(1073741825), std::bad_alloc);
  // The length is checked before the data is touched, so the short literal is not read past its
  // end.
  EXPECT_THROW(out.Write("x", 1073741825), std::bad_alloc);
  EXPECT_EQ(out.Get(), "abcd");
}

TEST(HttpHeadersTest, NamesDifferingInCaseCoalesceWithAComma) {
  HttpHeaders headers;
  headers.Add("Accept", "a");
  headers.Add("accept", "b");
  headers.Add("X-Other", "c");
  ASSERT_EQ(headers.size(), 2u);
  // The spelling of the first Add is kept, and the later value is appended to it.
  EXPECT_EQ(headers.begin()->first, "Accept");
  EXPECT_EQ(headers.begin()->second, "a,b");
  EXPECT_EQ(headers.ToLines(), (std::vector<std::string>{"Accept: a,b", "X-Other: c"}));
}

TEST(UrlTest, ParseCases) {
  struct Case {
    const wchar_t* text;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* path;
    const char* extra;
  };
  // Port 0 means that the URL needs no explicit port: 80 with http becomes 0, but 443 with http
  // stays 443. The fragment is dropped, with or without a query, and a lone "?" gives an empty
  // Extra.
  const Case cases[] = {
      {L"https://example.test/", "https", "example.test", 0, "/", ""},
      {L"https://example.test:8443/p?q=1#frag", "https", "example.test", 8443, "/p", "q=1"},
      {L"http://example.test:443/x", "http", "example.test", 443, "/x", ""},
      {L"http://example.test:80", "http", "example.test", 0, "", ""},
      {L"https://example.test/p#only-fragment", "https", "example.test", 0, "/p", ""},
      {L"https://example.test/p?", "https", "example.test", 0, "/p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kvn::to_narrow(c.text));
    const Url url = Url::Parse(c.text);
    EXPECT_EQ(url.Scheme, c.scheme);
    EXPECT_EQ(url.Host, c.host);
    EXPECT_EQ(url.Port, c.port);
    EXPECT_EQ(url.Path, c.path);
    EXPECT_EQ(url.Extra, c.extra);
  }
}

TEST(UrlTest, ParseErrorsCarryCode87AndTheText) {
  try {
    Url::Parse(L"no url here");
    // Reached only when Parse returns normally; without it the test would pass although nothing
    // was thrown.
    FAIL() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 87);
    EXPECT_STREQ(e.what(), "Unable to crack the URL 'no url here' into components!");
  }
}

TEST(UrlTest, ToStringCases) {
  struct Case {
    Url url;
    const char* text;
  };
  // Port 0 is left out of the text, and a path without a leading slash gets one, so an empty path
  // becomes "/".
  const Case cases[] = {
      {Url{"https", "h", 0, "/p", "q=1"}, "https://h/p?q=1"},
      {Url{"HTTPS", "h", 0, "/p", ""}, "http://h/p"},
      {Url{"https", "h", 8443, "V1/PD/ab", ""}, "https://h:8443/V1/PD/ab"},
      {Url{"http", "h", 0, "", ""}, "http://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url.ToString(), c.text);
}

}  // namespace
