/*
 * Checks the logger's thresholds, line layout, queueing and exception texts by logging records and
 * reading back what its sinks received. Most tests take a logger from the factory, give it a
 * temporary stream and compare the lines found there. Records that no sink takes yet wait in a
 * bounded queue, and the writer thread drains that queue when the logger is destroyed. Tests with
 * a writer therefore end the logger's block before reading, and declare the stream outside it so
 * that it outlives the logger.
 */
#include "framework/log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <latch>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/log/detail/log_line_format.h"
#include "framework/log/log_context.h"
#include "framework/log/log_levels.h"
#include "framework/log/tests/line_shape.h"
#include "framework/log/tests/sink_capture.h"

namespace kvn::log {
namespace {

using testing::captured_debug_output;
using testing::captured_stream;
using testing::has_line_shape;

// Used for all records here, so the name, identifier and line number in the expected prefixes are
// constant.
constexpr Location where = make_location("kestrox", "85DA1B17", 31);

TEST(logger, FreshLoggerThresholds) {
  auto logger = Logger::Create();
  EXPECT_FALSE(logger->IsEnabled(1));
  EXPECT_TRUE(logger->IsEnabled(2));  // the file threshold counts even without a file
  EXPECT_EQ(logger->GetFileLevel(), 2);
  EXPECT_EQ(logger->GetLogFilePath(), L"");

  // A record at level 7 reaches the debugger output at once; one at level 2 waits.
  captured_debug_output debug;
  // Level 2 meets the file threshold but not that of the debugger output, so this record is only
  // queued and one text arrives, not two.
  logger->Log(2, where, "waiting");
  logger->Log(7, where, "shown");
  const auto texts = debug.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("] shown\n"), std::string::npos);
  // The debugger text ends in a line feed, which is cut off because the shape is that of a bare
  // line.
  EXPECT_TRUE(has_line_shape(texts[0].substr(0, texts[0].size() - 1))) << texts[0];
}

TEST(logger, StreamThresholds) {
  auto logger = Logger::Create();
  captured_stream stream;
  logger->SetStreamOutput(stream.get(), 9);
  logger->Log(8, where, "not for the stream");
  EXPECT_EQ(stream.text(), "");

  // With no stream, the stream threshold does not count.
  logger->SetFileLevel(9);
  // With file and debugger output both at 9, only a stream could still enable level 8. If the
  // threshold 0 given with the null stream counted, the next check would fail.
  logger->SetDebugOutputLevel(9);
  logger->SetStreamOutput(nullptr, 0);
  EXPECT_FALSE(logger->IsEnabled(8));
  logger->SetStreamOutput(stream.get(), 0);
  EXPECT_TRUE(logger->IsEnabled(0));
}

// A stream replaced while another thread writes records to it: once the setter
// returns, the previous stream is no longer written (its owner may close it at once).
TEST(logger, AStreamReplacedWhileAnotherThreadWritesIsNoLongerWrittenOnceTheSetterReturns) {
  auto logger = Logger::Create();
  // Turning the other two sinks off leaves the stream as the only place the writer's records can
  // go.
  logger->SetDebugOutputLevel(level::off);
  logger->SetFileLevel(level::off);
  // Asks the descriptor for the file's size, so the stream's own position is not moved; -1 means
  // the query failed.
  auto size_of = [](std::FILE* stream) {
    struct stat st {};
    return ::fstat(fileno(stream), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  };
  std::vector<std::pair<std::FILE*, long long>> replaced;  // each stream, its size when replaced
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  logger->SetStreamOutput(stream, 0);
  std::atomic<bool> stop{false};
  // Both threads must arrive before either goes on, so the replacing starts only once the writer
  // thread is running.
  std::latch started(2);
  std::thread writer([&] {
    started.arrive_and_wait();
    while (!stop.load()) logger->Log(5, where, "a record for whichever stream is set");
  });
  started.arrive_and_wait();
  for (int i = 0; i < 2000; ++i) {
    std::FILE* next = std::tmpfile();
    ASSERT_NE(next, nullptr);
    logger->SetStreamOutput(next, 0);
    // The size is taken after the setter has returned. Taken earlier, it would miss records still
    // being written legitimately and report them as late ones.
    replaced.emplace_back(stream, size_of(stream));
    stream = next;
  }
  stop = true;
  // The writer has to end before any stream is closed, since it logs to whichever stream is set.
  writer.join();
  // Detaches the last stream, which is closed below while the logger still exists.
  logger->SetStreamOutput(nullptr, 0);
  int written_after = 0;
  for (auto [old, size] : replaced) {
    // The replaced streams were kept open until now so that their sizes can be compared; any
    // growth means a record arrived after the replacement.
    if (size_of(old) != size) ++written_after;
    std::fclose(old);
  }
  std::fclose(stream);
  EXPECT_EQ(written_after, 0) << "of " << replaced.size() << " streams written after they were replaced";
}

TEST(logger, SettersRefuseLevelsOutsideZeroToNine) {
  auto logger = Logger::Create();
  captured_stream stream;
  // One row per setter: how to call it, and a check that a refused value changed nothing. The
  // flush and list rows have no such check and simply answer true.
  struct Setter {
    const char* name;
    std::function<void(int)> set;
    std::function<bool()> unchanged;
  };
  const Setter setters[] = {
      {"file", [&](int l) { logger->SetFileLevel(l); }, [&] { return logger->GetFileLevel() == 2; }},
      {"debug", [&](int l) { logger->SetDebugOutputLevel(l); }, [&] { return !logger->IsEnabled(1); }},
      {"flush", [&](int l) { logger->SetFlushLevel(l); }, [] { return true; }},
      {"list", [&](int l) { logger->SetRecordListOutput(l, 5); }, [] { return true; }},
      {"stream", [&](int l) { logger->SetStreamOutput(stream.get(), l); }, [&] { return !logger->IsEnabled(1); }},
  };
  for (const Setter& s : setters) {
    // 10 and -1 lie just outside the range on either side. A threshold of -1, if taken, would
    // enable level 1 and show up in the debug and stream checks.
    for (int bad : {10, -1, 87}) {
      try {
        s.set(bad);
        ADD_FAILURE() << s.name << " took " << bad;
      } catch (const kvn::exceptions::error& e) {
        EXPECT_EQ(e.code(), 87) << s.name << " " << bad;
      }
      EXPECT_TRUE(s.unchanged()) << s.name << " " << bad;
    }
    // The upper bound 9 itself is accepted. It is set after the bad values and only raises
    // thresholds, so level 1 stays disabled for the rows that follow.
    EXPECT_NO_THROW(s.set(9)) << s.name;
  }
}

TEST(logger, MultiLineMessageAndLineShape) {
  auto logger = Logger::Create();
  captured_stream stream;
  logger->SetStreamOutput(stream.get(), 0);
  // Mixed line ends and one empty line: a, b and c come out as three lines, the empty one is left
  // out.
  logger->Log(2, where, "a\r\nb\n\nc");
  const auto lines = stream.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(has_line_shape(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(detail::line_prefix_width), "a");
  EXPECT_EQ(lines[1], std::string(78, ' ') + "b");
  EXPECT_EQ(lines[2], std::string(78, ' ') + "c");
  EXPECT_EQ(lines[0].substr(0, 1), "[");
  // The level is padded to 7 characters and the name to 11, which keeps the columns aligned.
  EXPECT_NE(lines[0].find("[info   ] [kestrox    ] "), std::string::npos);
  // Only the first six characters of "85DA1B17" are shown, and the line number is right-aligned to
  // four places.
  EXPECT_NE(lines[0].find(" [85DA1B:  31] a"), std::string::npos);
}

TEST(logger, ThreadContextPrefixesTheMessage) {
  auto logger = Logger::Create();
  captured_stream stream;
  logger->SetStreamOutput(stream.get(), 0);
  {
    context::scope outer("A");
    // While "A" encloses it, this inner name does not appear and the prefix is "{A}"; on its own,
    // in the next block, the same name is shown.
    context::scope inner("kestrox");
    logger->Log(2, where, "one");
  }
  {
    context::scope only("kestrox");
    logger->Log(2, where, "two");
  }
  // Both blocks have ended, so the scopes have removed their names and the message stands without
  // braces.
  logger->Log(2, where, "three");
  const auto lines = stream.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(detail::line_prefix_width), "{A} one");
  EXPECT_EQ(lines[1].substr(detail::line_prefix_width), "{kestrox} two");
  EXPECT_EQ(lines[2].substr(detail::line_prefix_width), "three");
}

TEST(logger, RecordsBeforeAFileWaitAtMost1024) {
  // Declared before the logger's block, so the stream is still open when the destructor drains the
  // queue into it.
  captured_stream stream;
  {
    auto logger = Logger::Create();
    // No sink takes these yet: they wait for a file.
    for (int i = 0; i < 1100; ++i) logger->Log(2, where, "record " + std::to_string(i));
    EXPECT_EQ(stream.text(), "");
    // The writer thread writes what waits to the sinks it has: here the stream.
    logger->SetStreamOutput(stream.get(), 0);
    logger->StartAsyncWriter();
  }  // destruction drains the queue before the writer ends
  const auto lines = stream.lines();
  // Of 1100 records the first 76 were dropped while waiting, so the lines run from "record 76" to
  // "record 1099".
  ASSERT_EQ(lines.size(), 1024u);
  for (int i = 0; i < 1024; ++i)
    EXPECT_EQ(lines[i].substr(detail::line_prefix_width), "record " + std::to_string(i + 76)) << i;
}

TEST(logger, AsyncWriterDrainsOnDestruction) {
  captured_stream stream;
  {
    auto logger = Logger::Create();
    logger->SetStreamOutput(stream.get(), 0);
    logger->StartAsyncWriter();
    // A second writer could write records twice or mix up lines; the count of 800 below would show
    // duplicates.
    logger->StartAsyncWriter();  // a second start leaves the running writer alone
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i) logger->Log(2, where, "t" + std::to_string(t) + " " + std::to_string(i));
      });
    // All four threads must be done before the block destroys the logger they refer to.
    for (auto& thread : threads) thread.join();
  }
  const auto lines = stream.lines();
  // 4 threads with 200 records each. Their order relative to each other is not fixed, so only the
  // count and the shape of each line are checked.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) EXPECT_TRUE(has_line_shape(line)) << line;
}

TEST(logger, FormatException) {
  auto logger = Logger::Create();
  // The exceptions are thrown by a function, not stored, because nesting only arises while another
  // exception is being handled.
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string expected;
  };
  // A code is shown in hexadecimal and as an unsigned decimal, so 0xC0000005 reads 3221225477
  // although the int is negative. The code -1 means there is none, and its line is left out. A
  // chain is listed from the outermost exception inwards.
  const Case cases[] = {
      {"code", [] { throw kvn::exceptions::error(5, "x"); }, "Exception: x\nCode: 0x00000005 (5)"},
      {"no code", [] { throw kvn::exceptions::error(-1, "x"); }, "Exception: x"},
      {"negative code", [] { throw kvn::exceptions::error(static_cast<int>(0xC0000005u), "av"); },
       "Exception: av\nCode: 0xc0000005 (3221225477)"},
      {"standard", [] { throw std::runtime_error("plain"); }, "Exception: plain"},
      {"nested chain",
       [] {
         // Each throw_with_nested has to run inside a catch block, since it attaches the exception
         // being handled there; outside one, the chain would be cut.
         try {
           try {
             throw kvn::exceptions::error(2, "inner");
           } catch (...) {
             std::throw_with_nested(kvn::exceptions::error(-1, "middle"));
           }
         } catch (...) {
           std::throw_with_nested(std::runtime_error("outer"));
         }
       },
       "Exception: outer\nException: middle\nException: inner\nCode: 0x00000002 (2)"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(logger->FormatException(e), c.expected) << c.name;
    }
  }
}

TEST(logger, LogExceptionJoinsTextAndDescription) {
  auto logger = Logger::Create();
  captured_stream stream;
  logger->SetStreamOutput(stream.get(), 0);
  // Text and description form one record of three lines: "context", the exception and its code.
  logger->LogException(2, where, kvn::exceptions::error(5, "x"), "context");
  // An empty text adds no blank line in front, and code -1 adds no code line, so this record is a
  // single line and the total is 3 + 1 = 4.
  logger->LogExceptionW(2, where, kvn::exceptions::error(-1, "y"), L"");
  const auto lines = stream.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(detail::line_prefix_width), "context");
  // Cutting the prefix width also fits continuation lines, because their indent is exactly as wide
  // as the prefix.
  EXPECT_EQ(lines[1].substr(detail::line_prefix_width), "Exception: x");
  EXPECT_EQ(lines[2].substr(detail::line_prefix_width), "Code: 0x00000005 (5)");
  EXPECT_EQ(lines[3].substr(detail::line_prefix_width), "Exception: y");
}

TEST(logger, LinesNeedALoggerFromTheFactory) {
  Logger plain;
  // A line needs shared ownership of its logger. This one lives on the stack with no shared_ptr
  // owning it, so the request throws std::bad_weak_ptr.
  EXPECT_THROW(plain.CreateLine(2, where), std::bad_weak_ptr);

  auto logger = Logger::Create();
  captured_stream stream;
  logger->SetStreamOutput(stream.get(), 0);
  const kvn::exceptions::error attached(5, "x");
  // Narrow and wide text and numbers are joined without separators into one record; the largest
  // 64-bit value checks that unsigned numbers are not turned negative.
  logger->CreateLine(2, where) << "n=" << 42 << ' ' << -7LL << ' ' << 18446744073709551615ULL << L" w " << std::wstring(L"ide");
  logger->CreateLine(2, where) << attached;
  // Stream at 3, file at 9 and the debugger output at its initial threshold: no sink takes level 2
  // now, so the line comes back unarmed.
  logger->SetStreamOutput(stream.get(), 3);
  logger->SetFileLevel(9);
  {
    auto refused = logger->CreateLine(2, where);
    EXPECT_FALSE(refused.armed());
    refused << "never";
  }
  const auto lines = stream.lines();
  // One line from the joined pieces and two from the exception; the refused line adds none.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(detail::line_prefix_width), "n=42 -7 18446744073709551615 w ide");
  EXPECT_EQ(lines[1].substr(detail::line_prefix_width), "Exception: x");
  EXPECT_EQ(lines[2].substr(detail::line_prefix_width), "Code: 0x00000005 (5)");
}

TEST(logger, ExportableVersionIsNotSupported) {
  auto logger = Logger::Create();
  // Returning normally is a failure here: the call has to throw the logger's error type with code
  // 120.
  try {
    (void)logger->GetExportableVersion();
    ADD_FAILURE();
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(e.code(), 120);
  }
}

}  // namespace
}  // namespace kvn::log
