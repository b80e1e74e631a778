// Software exceptions: RaiseException through vectored handlers and guarded regions.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/exceptions/exception.h"
#include "platform/exceptions/guarded.h"

namespace {

constexpr DWORD dump_request = 0xCEDE0303;

// Calls seen by the test's handlers, in order.
std::vector<std::string> g_calls;
EXCEPTION_RECORD g_seen{};

LONG record_and_continue(EXCEPTION_POINTERS* p) {
  g_calls.push_back("continue");
  // Copied by value so that the tests can look at the record after RaiseException has returned.
  g_seen = *p->ExceptionRecord;
  return EXCEPTION_CONTINUE_EXECUTION;
}
// Logs a letter and passes the exception on, so that the handlers behind it still run and g_calls
// shows the order.
LONG first_search(EXCEPTION_POINTERS*) {
  g_calls.push_back("a");
  return EXCEPTION_CONTINUE_SEARCH;
}
LONG second_search(EXCEPTION_POINTERS*) {
  g_calls.push_back("b");
  return EXCEPTION_CONTINUE_SEARCH;
}

// Handlers are registered for the whole process, so one left behind would also see the raises of
// later tests. The fixture therefore removes what add registered after each test, and clears the
// two globals before it.
class ExceptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_seen = {};
  }
  void TearDown() override {
    for (PVOID r : registrations_) RemoveVectoredExceptionHandler(r);
  }
  void add(ULONG first, PVECTORED_EXCEPTION_HANDLER h) {
    PVOID r = AddVectoredExceptionHandler(first, h);
    // A failed ASSERT leaves only this helper, not the calling test; a null handle is then never
    // stored for TearDown.
    ASSERT_NE(r, nullptr);
    registrations_.push_back(r);
  }
  std::vector<PVOID> registrations_;
};

TEST_F(ExceptionTest, VectoredHandlerContinuesARaiseAndTheCallReturns) {
  add(0, record_and_continue);
  // The values differ where it matters, with a zero in the middle, so dropped, shifted or
  // truncated parameters would show.
  const ULONG_PTR args[4] = {3, 0x1234, 0, 0x5678};
  RaiseException(dump_request, 0, 4, args);
  ASSERT_EQ(g_calls, std::vector<std::string>{"continue"});
  EXPECT_EQ(g_seen.ExceptionCode, dump_request);
  EXPECT_EQ(g_seen.ExceptionFlags, 0u);
  ASSERT_EQ(g_seen.NumberParameters, 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g_seen.ExceptionInformation[i], args[i]) << i;
}

TEST_F(ExceptionTest, HandlersRunInRegistrationOrderWithFirstInFront) {
  add(0, first_search);
  add(1, second_search);
  // Registered last with 0, so it goes to the end: "a" is added, "b" goes in front of it, and this
  // one follows, giving b, a, continue. It has to be last because its answer stops the search.
  add(0, record_and_continue);
  RaiseException(dump_request, 0, 0, nullptr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"b", "a", "continue"}));
}

TEST_F(ExceptionTest, RemovedHandlerIsNotCalledAndRemovesOnce) {
  add(0, record_and_continue);
  // Registered directly and not through add, because the test removes it itself and TearDown would
  // try once more.
  PVOID r = AddVectoredExceptionHandler(1, first_search);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(RemoveVectoredExceptionHandler(r), 1u);
  EXPECT_EQ(RemoveVectoredExceptionHandler(r), 0u);
  // The continuing handler registered first lets this raise return; with no one to take it, it
  // would end the test process.
  RaiseException(dump_request, 0, 0, nullptr);
  EXPECT_EQ(g_calls, std::vector<std::string>{"continue"});
}

TEST_F(ExceptionTest, ParametersAreCappedAtFifteen) {
  add(0, record_and_continue);
  ULONG_PTR args[20];
  // Values run from 1 to 20, so the last one kept, at index 14, is 15: the cap keeps the first
  // fifteen and drops the rest.
  for (int i = 0; i < 20; ++i) args[i] = static_cast<ULONG_PTR>(i + 1);
  RaiseException(1, 0, 20, args);
  EXPECT_EQ(g_seen.NumberParameters, 15u);
  EXPECT_EQ(g_seen.ExceptionInformation[14], 15u);
}

// Reports that its scope was left by running destructors; the flag it points to must outlive it.
struct destruction_flag {
  bool* flag;
  ~destruction_flag() { *flag = true; }
};

TEST_F(ExceptionTest, RegionTakesARaiseAfterVectoredHandlersAndUnwindsTheBody) {
  add(0, first_search);
  bool destroyed = false;
  bool after_raise = false;
  DWORD handled = 0;
  const bool completed = kvn::platform::guarded(
      [&] {
        destruction_flag guard{&destroyed};
        RaiseException(0xE0001234, 0, 0, nullptr);
        // Must stay unreached: executing the handler abandons the rest of the body instead of
        // returning from the raise.
        after_raise = true;
      },
      [&](EXCEPTION_POINTERS* p) {
        g_calls.push_back("filter");
        EXPECT_EQ(p->ExceptionRecord->ExceptionCode, 0xE0001234u);
        // The search for a taker comes first and the unwinding second, so a filter still finds the
        // body's objects alive.
        EXPECT_FALSE(destroyed) << "the filter runs before the body unwinds";
        return EXCEPTION_EXECUTE_HANDLER;
      },
      [&](DWORD code) { handled = code; });
  EXPECT_FALSE(completed);
  EXPECT_FALSE(after_raise);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(handled, 0xE0001234u);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "filter"}));
}

TEST_F(ExceptionTest, FilterAnswersDecideBetweenNestedRegions) {
  struct Case {
    LONG inner;
    LONG outer;
    bool inner_handler;
    bool outer_handler;
    bool body_completed;
  };
  // The inner filter is asked first. If it executes its handler or continues, the outer one has no
  // say, as in rows one and three. If it declines, the outer answer decides: row two runs the
  // outer handler, and in row four the raise returns, so the body completes without either
  // handler.
  const Case cases[] = {
      {EXCEPTION_EXECUTE_HANDLER, EXCEPTION_EXECUTE_HANDLER, true, false, false},
      {EXCEPTION_CONTINUE_SEARCH, EXCEPTION_EXECUTE_HANDLER, false, true, false},
      {EXCEPTION_CONTINUE_EXECUTION, EXCEPTION_EXECUTE_HANDLER, false, false, true},
      {EXCEPTION_CONTINUE_SEARCH, EXCEPTION_CONTINUE_EXECUTION, false, false, true},
  };
  for (const Case& c : cases) {
    bool inner_handler = false, outer_handler = false, body_completed = false;
    std::vector<std::string> order;
    kvn::platform::guarded(
        [&] {
          kvn::platform::guarded(
              [&] {
                RaiseException(7, 0, 0, nullptr);
                body_completed = true;
              },
              [&](EXCEPTION_POINTERS*) {
                order.push_back("inner");
                return c.inner;
              },
              [&](DWORD) { inner_handler = true; });
        },
        [&](EXCEPTION_POINTERS*) {
          order.push_back("outer");
          return c.outer;
        },
        [&](DWORD) { outer_handler = true; });
    SCOPED_TRACE("inner answer " + std::to_string(c.inner) + ", outer " + std::to_string(c.outer));
    EXPECT_EQ(inner_handler, c.inner_handler);
    EXPECT_EQ(outer_handler, c.outer_handler);
    EXPECT_EQ(body_completed, c.body_completed);
    // Holds for each row, since even a declined exception passes the inner filter first.
    EXPECT_EQ(order.front(), "inner");
  }
}

TEST_F(ExceptionTest, ContinuingANonContinuableRaiseRaisesTheNestedCode) {
  DWORD handled = 0;
  EXCEPTION_RECORD nested_of{};
  kvn::platform::guarded(
      [&] {
        kvn::platform::guarded([&] { RaiseException(0xE0000001, EXCEPTION_NONCONTINUABLE, 0, nullptr); },
                               [](EXCEPTION_POINTERS* p) {
                                 // Continues only the original raise. The exception that this
                                 // forbidden answer causes has another code, is declined here and
                                 // so reaches the outer region.
                                 return p->ExceptionRecord->ExceptionCode == 0xE0000001 ? EXCEPTION_CONTINUE_EXECUTION
                                                                                       : EXCEPTION_CONTINUE_SEARCH;
                               });
      },
      [&](EXCEPTION_POINTERS* p) {
        // The new exception's record points to the one it arose from. It is copied here, while the
        // filter can reach it; if there is no link, nested_of stays zero and the last expectation
        // fails.
        if (p->ExceptionRecord->ExceptionRecord != nullptr) nested_of = *p->ExceptionRecord->ExceptionRecord;
        return EXCEPTION_EXECUTE_HANDLER;
      },
      [&](DWORD code) { handled = code; });
  EXPECT_EQ(handled, EXCEPTION_NONCONTINUABLE_EXCEPTION);
  EXPECT_EQ(nested_of.ExceptionCode, 0xE0000001u);
}

TEST_F(ExceptionTest, RaiseInsideAFilterGoesToTheRegionsOutsideIt) {
  std::vector<std::string> order;
  DWORD outer_code = 0;
  kvn::platform::guarded(
      [&] {
        kvn::platform::guarded([&] { RaiseException(1, 0, 0, nullptr); },
                               [&](EXCEPTION_POINTERS* p) {
                                 order.push_back("inner " + std::to_string(p->ExceptionRecord->ExceptionCode));
                                 // Code 1 makes the inner filter raise code 2 while it is still
                                 // running. Its own region must not be offered that one, or "inner
                                 // 2" would appear between the two expected entries. The test for
                                 // code 1 also prevents endless raising if it were.
                                 if (p->ExceptionRecord->ExceptionCode == 1) RaiseException(2, 0, 0, nullptr);
                                 return EXCEPTION_CONTINUE_SEARCH;
                               });
      },
      [&](EXCEPTION_POINTERS* p) {
        order.push_back("outer " + std::to_string(p->ExceptionRecord->ExceptionCode));
        return EXCEPTION_EXECUTE_HANDLER;
      },
      [&](DWORD code) { outer_code = code; });
  EXPECT_EQ(order, (std::vector<std::string>{"inner 1", "outer 2"}));
  EXPECT_EQ(outer_code, 2u);
}

TEST_F(ExceptionTest, CppExceptionLeavingTheBodyIsOfferedToTheFilter) {
  DWORD code = 0;
  EXPECT_FALSE(kvn::platform::guarded([] { throw std::runtime_error("x"); },
                                      [](EXCEPTION_POINTERS* p) {
                                        // A C++ throw never returns to the throw expression, so it
                                        // has to be marked as noncontinuable.
                                        EXPECT_EQ(p->ExceptionRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE,
                                                  EXCEPTION_NONCONTINUABLE);
                                        return EXCEPTION_EXECUTE_HANDLER;
                                      },
                                      [&](DWORD c) { code = c; }));
  EXPECT_EQ(code, EXCEPTION_CPP_THROW);
  // When the filter declines, the exception must leave guarded with its C++ type intact, so that
  // an ordinary catch outside still works.
  EXPECT_THROW(kvn::platform::guarded([] { throw std::runtime_error("x"); },
                                      [](EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }),
               std::runtime_error);
}

TEST_F(ExceptionTest, RegionStateIsRestoredAfterEachOutcome) {
  // After a region was left by an exception, a later raise with no region must
  // reach the vectored handler only (a stale region would take it).
  kvn::platform::guarded([] { RaiseException(5, 0, 0, nullptr); }, kvn::platform::execute_handler_filter);
  // Added only now, because vectored handlers come before regions and this one would have
  // continued the raise of code 5 above.
  add(0, record_and_continue);
  RaiseException(6, 0, 0, nullptr);
  EXPECT_EQ(g_seen.ExceptionCode, 6u);
}

// The two filters do the same; the test only tells them apart by address.
LONG top_level_a(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }
LONG top_level_b(EXCEPTION_POINTERS*) { return EXCEPTION_CONTINUE_SEARCH; }

TEST(UnhandledExceptionFilterTest, SetReturnsThePreviousFilter) {
  const LPTOP_LEVEL_EXCEPTION_FILTER original = SetUnhandledExceptionFilter(top_level_a);
  EXPECT_EQ(SetUnhandledExceptionFilter(top_level_b), &top_level_a);
  // This call checks the second filter and puts the original back in one step, so later tests run
  // with the filter they expect.
  EXPECT_EQ(SetUnhandledExceptionFilter(original), &top_level_b);
}

TEST(ErrorModeTest, SetReturnsThePreviousMode) {
  const UINT original = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // Restores the original mode while reading back the one just set; GetErrorMode then confirms the
  // restoration without changing anything.
  EXPECT_EQ(SetErrorMode(original), SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  EXPECT_EQ(GetErrorMode(), original);
}

// Kept out of line so that it has code and a stack frame of its own: Rip can then be checked
// against its address and Rsp against the address of its local.
__attribute__((noinline)) void capture_here(CONTEXT* context, std::uintptr_t* local_address) {
  volatile int local = 0;
  *local_address = reinterpret_cast<std::uintptr_t>(&local);
  RtlCaptureContext(context);
}

TEST(CaptureContextTest, DescribesTheCaller) {
  CONTEXT context{};
  std::uintptr_t local = 0;
  capture_here(&context, &local);
  EXPECT_EQ(context.ContextFlags, CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS | CONTEXT_FLOATING_POINT);
  const auto function = reinterpret_cast<std::uintptr_t>(&capture_here);
  EXPECT_GT(context.Rip, function);
  // The captured Rip should be the return point inside capture_here, so it lies after the entry
  // and, for so short a function, within 512 bytes of it.
  EXPECT_LT(context.Rip, function + 512);
  // The larger value comes first in the subtraction because an unsigned difference would otherwise
  // wrap to a huge number. Either direction is accepted, as long as both lie within 4096 bytes.
  EXPECT_LT(context.Rsp > local ? context.Rsp - local : local - context.Rsp, 4096u);
  EXPECT_NE(context.SegCs, 0);
  // The context holds this register twice, and the two copies have to agree.
  EXPECT_EQ(context.MxCsr, context.FltSave.MxCsr);
}

}  // namespace
