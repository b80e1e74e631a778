/*
 * Exercises the context string that push and pop extend and shorten, with "::" between components.
 * It is checked both through current_context and directly in the TLS slot whose index is kept in
 * the process storage.
 */
#include "framework/log/log_context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "framework/core/process_storage.h"
#include "platform/threads/tls.h"

namespace kvn::log {
namespace {

std::string current() { return std::string(detail::current_context()); }

TEST(log_context, PushAndPop) {
  bool a = context::push("A");
  bool b = context::push("B");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(current(), "A::B");
  context::pop(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(current(), "A");
  bool failed = false;  // a push that did not happen
  context::pop(failed);
  EXPECT_EQ(current(), "A");
  context::pop(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(current(), "");
  // The slot is empty again, not an empty string.
  const DWORD index = kvn::storage::get_value<DWORD>(context::tls_index_entry);
  EXPECT_EQ(TlsGetValue(index), nullptr);
}

TEST(log_context, ColonInsideAComponentGoesWithIt) {
  bool a = context::push("A");
  bool b = context::push("x:y");
  EXPECT_EQ(current(), "A::x:y");
  // The cut has to fall at the "::" in front of the component: a cut at the last single colon of
  // "A::x:y" would leave "A::x".
  context::pop(b);
  EXPECT_EQ(current(), "A");
  context::pop(a);
  EXPECT_EQ(current(), "");
}

TEST(log_context, ContextsArePerThread) {
  context::scope here("main");
  // Copied inside the thread, because the worker's scope, and its context with it, ends before the
  // join returns.
  std::string seen_there;
  std::thread([&] {
    context::scope there("worker");
    seen_there = current();
  }).join();
  EXPECT_EQ(seen_there, "worker");
  EXPECT_EQ(current(), "main");
}

TEST(log_context, SlotIndexIsSharedThroughTheProcessStorage) {
  context::scope scope("Shared");
  // Another image reads the same entry and therefore the same slot.
  const DWORD index = kvn::storage::get_value<DWORD>(context::tls_index_entry);
  ASSERT_NE(index, 0u);
  ASSERT_NE(index, TLS_OUT_OF_INDEXES);
  EXPECT_STREQ(static_cast<const char*>(TlsGetValue(index)), "Shared");
}

}  // namespace
}  // namespace kvn::log
