/*
 * Checks the error exception: how its constructors turn codes, texts and formats into a code and a
 * UTF-8 message, how copies behave, and how the exception family is caught and nested. The
 * constructor test is a table with one row for each form of call, and the others look at what
 * happens after construction or when it fails.
 */
#include "framework/core/exceptions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>

namespace kvn::exceptions {
namespace {

TEST(Error, ConstructorsSetCodeAndMessage) {
  struct Case {
    const char* name;
    error e;
    int code;
    const char* what;
  };
  const std::wstring wide_arg = L"\u00e9t\u00e9";
  // Without a code the result is -1, and without a text it is "Unknown exception". Wide formats
  // and wide arguments are converted to UTF-8. In the "{:>4}" row the width counts characters, not
  // bytes: three spaces before one letter of two bytes.
  const Case cases[] = {
      {"code alone", error(5), 5, "Unknown exception"},
      {"narrow string", error(std::string("x")), -1, "x"},
      {"wide string", error(std::wstring(L"caf\u00e9")), -1, "caf\xc3\xa9"},
      {"code and text", error(87, "bad"), 87, "bad"},
      {"code and wide text", error(13, L"\u20ac"), 13, "\xe2\x82\xac"},
      {"code, format, unsigned", error(2, "value {}", 42u), 2, "value 42"},
      {"format, int64", error("n={}", INT64_MIN), -1, "n=-9223372036854775808"},
      {"format, uint64", error(1, "{}", UINT64_MAX), 1, "18446744073709551615"},
      {"format, C string", error(3, "file '{}'", "a.txt"), 3, "file 'a.txt'"},
      {"narrow format, wide argument", error(4, "path '{}'", wide_arg), 4, "path '\xc3\xa9t\xc3\xa9'"},
      {"narrow format, wide C string", error("{:>4}", L"\u00e9"), -1, "   \xc3\xa9"},
      {"wide format, wide argument", error(6, L"key {}!", std::wstring(L"\u00e9")), 6, "key \xc3\xa9!"},
      {"wide format, number", error(7, L"{} items", 3), 7, "3 items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_STREQ(c.e.what(), c.what);
  }
}

TEST(Error, BadFormatThrowsFromTheConstructor) {
  // A format that does not fit its arguments leaves the constructor as fmt's own exception, so a
  // handler for error does not see it.
  EXPECT_THROW(error(1, "{:d}", "text"), fmt::format_error);
  EXPECT_THROW(error("{} {}", 1), fmt::format_error);
}

TEST(Error, CopiesOwnTheirMessage) {
  error original(9, "first");
  error copy = original;
  // Changing the original must not reach the copy: each object has its own text, also after the
  // assignment below.
  original.set_message("second");
  EXPECT_STREQ(copy.what(), "first");
  EXPECT_EQ(copy.code(), 9);
  copy = original;
  EXPECT_STREQ(copy.what(), "second");
  // Null brings back the default text. The cast selects the overload for C strings.
  original.set_message(static_cast<const char*>(nullptr));
  EXPECT_STREQ(original.what(), "Unknown exception");
  EXPECT_STREQ(copy.what(), "second");
}

TEST(Error, FamilyAndNesting) {
  try {
    try {
      // A logic_error is caught as error, so it belongs to that family.
      throw logic_error(5, "inner");
    } catch (const error&) {
      // The thrown object is both an error and a std::nested_exception that holds the inner one.
      // It has to be thrown inside the handler, where the inner exception is still current.
      std::throw_with_nested(error(6, "outer"));
    }
  } catch (const error& outer) {
    EXPECT_STREQ(outer.what(), "outer");
    try {
      // Throws the inner exception again with its original type, which is why the handler below
      // can name logic_error.
      std::rethrow_if_nested(outer);
      FAIL() << "no nested exception";
    } catch (const logic_error& inner) {
      EXPECT_EQ(inner.code(), 5);
      EXPECT_STREQ(inner.what(), "inner");
    }
  }
  // The special-handling root is outside std::exception.
  struct special : special_handling_exception_base {};
  bool caught_as_std = false;
  try {
    try {
      // The inner handler for std::exception must be passed over; only the outer one, for the
      // special root, may stop it.
      throw special();
    } catch (const std::exception&) {
      caught_as_std = true;
    }
  } catch (const special_handling_exception_base&) {
  }
  EXPECT_FALSE(caught_as_std);
}

}  // namespace
}  // namespace kvn::exceptions
