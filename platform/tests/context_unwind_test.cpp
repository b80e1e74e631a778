// Function entries and virtual unwinding.
#include <gtest/gtest.h>

#include <string>

#include "platform/exceptions/context_unwind.h"
#include "platform/loader/module.h"

namespace {

// What a walk from inside `inner` found; the walk runs while the frames are live.
struct walk {
  DWORD64 return_into_outer = 0;
  DWORD64 return_into_test = 0;
  DWORD64 base = 0;
  RUNTIME_FUNCTION inner_entry{};
  RUNTIME_FUNCTION outer_entry{};
  bool same_entry_twice = false;
  // Flags expected to be false start as true and the others as false, so a walk that returns early
  // fails the test.
  bool inner_handler = true;
  bool outer_handler = false;
  bool outer_handler_data = false;
  bool outer_handler_without_asking = true;
  DWORD64 first_establisher = 0;
  DWORD64 captured_rsp = 0;
  DWORD64 rip_after_inner = 0;
  DWORD64 rip_after_outer = 0;
  bool rsp_grows = false;
};

// Captures its own registers, then unwinds twice: from inner into outer, and from outer into the
// test. It only records results in `w`; the test judges them after the frames are gone.
__attribute__((noinline)) void inner(walk& w) {
  // The compiler's own return address is the independent value the first unwind is checked
  // against.
  w.return_into_outer = reinterpret_cast<DWORD64>(__builtin_return_address(0));
  CONTEXT context;
  RtlCaptureContext(&context);
  w.captured_rsp = context.Rsp;
  DWORD64 base = 0;
  PRUNTIME_FUNCTION entry = RtlLookupFunctionEntry(context.Rip, &base, nullptr);
  if (entry == nullptr) return;
  w.base = base;
  w.inner_entry = *entry;
  w.same_entry_twice = RtlLookupFunctionEntry(context.Rip, &base, nullptr) == entry;
  PVOID data = nullptr;
  DWORD64 frame = 0;
  // The unwind rewrites `context` in place to the caller's registers, so Rip and Rsp below already
  // belong to outer.
  w.inner_handler = RtlVirtualUnwind(UNW_FLAG_EHANDLER, base, context.Rip, entry, &context, &data, &frame, nullptr) != nullptr;
  w.first_establisher = frame;
  w.rip_after_inner = context.Rip;
  const DWORD64 rsp_in_outer = context.Rsp;
  entry = RtlLookupFunctionEntry(context.Rip, &base, nullptr);
  if (entry == nullptr) return;
  w.outer_entry = *entry;
  // Taken before the next call changes `context`, so that the same frame can be unwound a second
  // time with other flags.
  CONTEXT copy = context;
  w.outer_handler = RtlVirtualUnwind(UNW_FLAG_EHANDLER, base, context.Rip, entry, &context, &data, &frame, nullptr) != nullptr;
  w.outer_handler_data = data != nullptr;
  w.rip_after_outer = context.Rip;
  // The stack grows downwards, so each caller's Rsp must be higher than the one before.
  w.rsp_grows = context.Rsp > rsp_in_outer && rsp_in_outer > w.captured_rsp;
  w.outer_handler_without_asking =
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, copy.Rip, entry, &copy, &data, &frame, nullptr) != nullptr;
  asm volatile("" ::: "memory");
}

// Its non-trivial destructor gives outer something to run when an exception passes, and so a
// handler for the unwind to report.
struct noisy {
  std::string text;
  ~noisy() { asm volatile("" ::: "memory"); }
};

// Has a cleanup around the call (a language-specific data area).
__attribute__((noinline)) void outer(walk& w) {
  noisy keep{"a string long enough to live on the heap, for a real destructor"};
  w.return_into_test = reinterpret_cast<DWORD64>(__builtin_return_address(0));
  inner(w);
  asm volatile("" ::: "memory");
}

TEST(VirtualUnwindTest, WalksBackThroughTheLiveCallers) {
  walk w;
  outer(w);
  EXPECT_EQ(w.base, reinterpret_cast<DWORD64>(GetModuleHandleW(nullptr)));
  // Entry addresses are offsets from the module base, so the base is added before comparing with a
  // real function pointer.
  EXPECT_EQ(w.base + w.inner_entry.BeginAddress, reinterpret_cast<DWORD64>(&inner));
  EXPECT_GT(w.inner_entry.EndAddress, w.inner_entry.BeginAddress);
  EXPECT_TRUE(w.same_entry_twice) << "one entry per function";
  EXPECT_FALSE(w.inner_handler) << "inner has no cleanup";
  EXPECT_EQ(w.first_establisher, w.captured_rsp);
  EXPECT_EQ(w.rip_after_inner, w.return_into_outer);
  EXPECT_EQ(w.base + w.outer_entry.BeginAddress, reinterpret_cast<DWORD64>(&outer));
  EXPECT_TRUE(w.outer_handler) << "outer has a cleanup";
  EXPECT_TRUE(w.outer_handler_data);
  EXPECT_EQ(w.rip_after_outer, w.return_into_test);
  EXPECT_TRUE(w.rsp_grows);
  // The same frame as the handler found above: with UNW_FLAG_NHANDLER the handler must not be
  // reported.
  EXPECT_FALSE(w.outer_handler_without_asking);
}

TEST(VirtualUnwindTest, NoEntryOutsideCode) {
  int on_stack = 0;
  // Starts non-zero so that the check below proves the failed lookup cleared it.
  DWORD64 base = 1;
  EXPECT_EQ(RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(&on_stack), &base, nullptr), nullptr);
  EXPECT_EQ(base, 0u);
}

}  // namespace
