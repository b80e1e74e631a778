/*
 * Checks which exceptions are raised when code asks for a dump, and which code paths ask for one.
 * A recorder placed at the start of a test collects the requests and lets execution continue, so
 * the test can go on and compare codes, parameters and messages. The first tests call the request
 * functions directly; the later ones reach them through the fatal exception, the message formatter
 * and the finally action. The recorder must exist before the code under test runs, since requests
 * raised earlier are not recorded.
 */
#include "framework/core/dump_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "framework/core/exceptions.h"
#include "framework/core/fatal.h"
#include "framework/core/finally_action.h"
#include "framework/core/safe_format.h"
#include "framework/core/tests/dump_recorder.h"

namespace kvn::exceptions {
namespace {

using kvn::testing::dump_recorder;

ULONG_PTR as_param(const void* p) { return reinterpret_cast<ULONG_PTR>(p); }

// Shared between the test and its handler, which is a plain function and cannot capture a local
// vector.
std::vector<DWORD>& passed_requests() {
  static std::vector<DWORD> codes;
  return codes;
}

TEST(DumpRequest, CodesAndParametersOfEachVariant) {
  dump_recorder recorder;
  const char* abc = "abc";
  const char* x = "x";
  int data = 0;
  request_dump(3, nullptr, nullptr);
  request_dump(3, abc, &data);
  request_dump(x, 3);
  request_dump(1, nullptr, &data);
  request_dump_with_value(3, x, 5);
  request_dump_with_value(3, nullptr, 7);

  struct Expected {
    DWORD code;
    std::vector<ULONG_PTR> parameters;
  };
  // The low digit is the first number passed. 0x100 is added when there is a message and 0x200
  // when there is an object, so 3 with both gives 0xCEDE0303. Parameters are message length,
  // message, exception pointers and object. The variant with a value appends it as a fifth
  // parameter and sets no flag for it.
  const Expected expected[] = {
      {0xCEDE0003, {0, 0, 0, 0}},
      {0xCEDE0303, {3, as_param(abc), 0, as_param(&data)}},
      {0xCEDE0103, {1, as_param(x), 0, 0}},
      {0xCEDE0201, {0, 0, 0, as_param(&data)}},
      {0xCEDE0103, {1, as_param(x), 0, 0, 5}},
      {0xCEDE0003, {0, 0, 0, 0, 7}},
  };
  auto dumps = recorder.dumps();
  // Fatal on a mismatch, because the loop indexes expected by the position in dumps.
  ASSERT_EQ(dumps.size(), std::size(expected));
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(dumps[i].code, expected[i].code);
    EXPECT_EQ(dumps[i].flags, 0u);  // continuable
    EXPECT_EQ(dumps[i].parameters, expected[i].parameters);
  }
}

TEST(DumpRequest, WithContextFlags) {
  dump_recorder recorder;
  // Empty records are enough: the recorder copies a few fields from them and nothing resumes from
  // this context.
  EXCEPTION_RECORD record{};
  CONTEXT context{};
  EXCEPTION_POINTERS pointers{&record, &context};
  error e(1, "object");
  request_dump_with_context(3, nullptr, &pointers, nullptr);
  request_dump_with_context(3, "m", &pointers, &e);
  auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 2u);
  // 0x400 marks exception pointers: 0x400 + 3 here, and 0x400 + 0x200 + 0x100 + 3 = 0x703 for the
  // second call.
  EXPECT_EQ(dumps[0].code, 0xCEDE0403u);
  EXPECT_EQ(dumps[0].parameters, (std::vector<ULONG_PTR>{0, 0, as_param(&pointers), 0}));
  EXPECT_EQ(dumps[1].code, 0xCEDE0703u);
  // The object travels as a pointer to its detail::base part, so the expected address is taken
  // after the same conversion.
  EXPECT_EQ(dumps[1].parameters[3], as_param(static_cast<const detail::base*>(&e)));
  EXPECT_EQ(dumps[1].message, "m");
}

// Sees every raised dump request and lets the search go on, as code that does not
// handle dump requests would.
LONG count_and_pass(EXCEPTION_POINTERS* pointers) {
  if ((pointers->ExceptionRecord->ExceptionCode & dump_request_mask) == dump_request_code) {
    passed_requests().push_back(pointers->ExceptionRecord->ExceptionCode);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(DumpRequest, ReturnsWithoutAnyHandler) {
  passed_requests().clear();
  // Installed in place of a recorder, which would take the requests and hide what happens when no
  // handler does.
  PVOID observer = AddVectoredExceptionHandler(1, &count_and_pass);
  ASSERT_NE(observer, nullptr);
  int reached = 0;
  request_dump(3, "nobody listens", nullptr);
  ++reached;
  request_dump_with_value(3, "nobody", 1);
  ++reached;
  RemoveVectoredExceptionHandler(observer);
  // Both were raised, nobody took them, and each call came back to its caller.
  EXPECT_EQ(passed_requests(), (std::vector<DWORD>{0xCEDE0103, 0xCEDE0103}));
  EXPECT_EQ(reached, 2);
}

// Kept out of line so that the captured instruction pointer falls into this function and not into
// the test. The range of 0x2000 bytes from its start is a generous bound, not its real size.
[[gnu::noinline]] fatal construct_fatal_here(const char*& start, const char*& end) {
  asm volatile("" ::: "memory");
  start = reinterpret_cast<const char*>(&construct_fatal_here);
  end = start + 0x2000;
  return fatal(42, "broken state");
}

TEST(Fatal, RequestsADumpWithTheConstructingContext) {
  dump_recorder recorder;
  const char* start = nullptr;
  const char* end = nullptr;
  fatal f = construct_fatal_here(start, end);
  EXPECT_EQ(f.code(), 42);
  EXPECT_STREQ(f.what(), "broken state");
  auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  const auto& d = dumps[0];
  EXPECT_EQ(d.code, 0xCEDE0703u);
  EXPECT_EQ(d.message, "broken state");
  EXPECT_EQ(d.parameters[0], std::strlen("broken state"));
  // The returned object is built directly in f, so the address sent during construction is still
  // the address of f.
  EXPECT_EQ(d.parameters[3], as_param(static_cast<const detail::base*>(&f)));
  ASSERT_TRUE(d.has_pointers);
  // The exception record is made up for the request: a bare dump code with RaiseException as its
  // address. Only the context shows the real place.
  EXPECT_EQ(d.record_code, 0xCEDE0000u);
  EXPECT_EQ(d.record_address, reinterpret_cast<PVOID>(&RaiseException));
  // The context is that of the function that built the exception.
  const char* rip = reinterpret_cast<const char*>(d.context_rip);
  EXPECT_GE(rip, start);
  EXPECT_LT(rip, end);
}

TEST(Fatal, IsNotAnErrorAndCopiesRequestNothing) {
  dump_recorder recorder;
  bool caught_as_error = false;
  bool caught_as_base = false;
  try {
    try {
      throw fatal(std::string("never"));
    } catch (const error&) {
      caught_as_error = true;
    }
  } catch (const detail::base& e) {
    caught_as_base = true;
    EXPECT_EQ(e.code(), -1);
    // Copies once as the base type and once as fatal. Neither may ask for a dump, so the count
    // below stays at the one from the throw.
    detail::base copy = e;
    fatal again = static_cast<const fatal&>(e);
    EXPECT_STREQ(again.what(), "never");
  }
  EXPECT_FALSE(caught_as_error);
  EXPECT_TRUE(caught_as_base);
  EXPECT_EQ(recorder.dumps().size(), 1u);

  fatal wide(7, L"key {}", std::wstring(L"\u00e9"));
  // The wide format and argument end up as UTF-8: U+00E9 becomes the two bytes C3 A9.
  EXPECT_STREQ(wide.what(), "key \xc3\xa9");
  EXPECT_EQ(recorder.dumps().size(), 2u);
  EXPECT_EQ(recorder.dumps()[1].code, 0xCEDE0703u);
}

TEST(SafeFormat, FormatsOrDescribesTheFailure) {
  dump_recorder recorder;
  EXPECT_EQ(strings::safe_vformat("{} of {}", 3, std::wstring(L"\u00e9")), "3 of \xc3\xa9");
  EXPECT_TRUE(recorder.dumps().empty());

  std::string text = strings::safe_vformat("value {:d}", "text");
  // rfind with position 0 can match only at the start, so this is a prefix test. The formatter's
  // own reason follows and is checked just for being there, not for its wording.
  EXPECT_EQ(text.rfind("Failed to format message 'value {:d}' due to: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("Failed to format message 'value {:d}' due to: ").size());
  auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].code, 0xCEDE0703u);
  // The text returned to the caller is also the message of the dump request.
  EXPECT_EQ(dumps[0].message, text);
}

TEST(FinallyAction, FailureRequestsADumpAndIsSwallowed) {
  dump_recorder recorder;
  bool ran = false;
  run_finally_action([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(recorder.dumps().empty());

  run_finally_action([] { throw std::runtime_error("late"); });
  // A raised system exception, not a C++ throw: the action's guard has to swallow both kinds.
  run_finally_action([] { RaiseException(0xE0000001, 0, 0, nullptr); });
  auto dumps = recorder.dumps();
  ASSERT_EQ(dumps.size(), 2u);
  for (const auto& d : dumps) {
    // 0x400 + 0x100 + 3: pointers and a message but no object, even for the C++ exception.
    EXPECT_EQ(d.code, 0xCEDE0503u);
    EXPECT_EQ(d.message, "Exception encountered in 'finally' action that should be noexcept");
    EXPECT_TRUE(d.has_pointers);
  }
  // The pointers are those of the original failure, so its own code is still readable from the
  // request.
  EXPECT_EQ(dumps[1].record_code, 0xE0000001u);
}

}  // namespace
}  // namespace kvn::exceptions
