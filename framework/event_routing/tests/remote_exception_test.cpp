/*
 * Checks how a live exception becomes a chain of records, how that chain is written to bytes and
 * read back, and which errors the RPC side raises. The helpers build expected bytes by hand, so
 * the layout is compared with something other than the serializer's own output. Exceptions then go
 * through Record into a chain, and the holder tests carry such a record through ToRpcOutBuffers
 * into heap blocks that the caller frees. Those tests share a fixture that keeps the record type
 * registered, and the allocation test also depends on two global counters that it resets before
 * use.
 */
#include "framework/event_routing/rpc/remote_exception.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/serialization/type_registration.h"
#include "platform/base/errors.h"
#include "platform/system/heap.h"
#include "testing/child_process.h"

namespace kvn::event_routing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using kvn::serialization::DeserializeFromBlob;
using kvn::serialization::SerializeToBlob;

// Little-endian pieces of an expected binary form.
void Append(Bytes& bytes, const std::string& text) {
  // A string is its length in four bytes, lowest first, then the text without a terminator: "boom"
  // becomes 04 00 00 00 and four letters.
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  bytes.insert(bytes.end(), text.begin(), text.end());
}
void Append(Bytes& bytes, std::int32_t code) {
  // Going through an unsigned value keeps the bit pattern of negative codes, so -1 is written as
  // FF FF FF FF and -7 as F9 FF FF FF.
  const auto u = static_cast<std::uint32_t>(code);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}
// The field order is part of the form. The flag byte after a level is left to the caller, which
// lets tests write an unusual flag or leave it out.
void AppendLevel(Bytes& bytes, const std::string& type, const std::string& message, std::int32_t code) {
  Append(bytes, type);
  Append(bytes, message);
  Append(bytes, code);
}

// The result has no next level, so assigning it over a longer record also drops that record's
// chain.
remote_exception_data Level(std::string type, std::string message, std::int32_t code) {
  remote_exception_data data;
  data.exceptionType = std::move(type);
  data.message = std::move(message);
  data.code = code;
  return data;
}

// A chain of `levels` levels whose messages are their depths ("1", "2", ...).
remote_exception_data Chain(std::size_t levels) {
  // The head exists before the loop runs, so asking for 0 levels still gives one.
  remote_exception_data head = Level("t", "1", 1);
  remote_exception_data* last = &head;
  for (std::size_t i = 2; i <= levels; ++i) {
    // The new level is owned by the one before it, and the assignment below replaces its contents
    // and not the object. The pointer therefore stays valid, and a long chain is built in one pass
    // without recursion.
    last = &last->GetOrCreateNested();
    *last = Level("t", std::to_string(i), static_cast<std::int32_t>(i));
  }
  return head;
}

// Lists the messages from the outermost level inwards, so one comparison checks both the length
// and the order of a chain.
std::vector<std::string> Messages(const remote_exception_data& data) {
  std::vector<std::string> messages;
  for (const remote_exception_data* level = &data; level != nullptr; level = level->nested.get())
    messages.push_back(level->message);
  return messages;
}

TEST(RemoteExceptionData, BinaryFormWithoutNesting) {
  const Bytes blob = SerializeToBlob(Level("class std::runtime_error", "boom", 0));
  Bytes expected;
  AppendLevel(expected, "class std::runtime_error", "boom", 0);
  // A zero flag ends the form even without nesting. The whole blob is 41 bytes: 4 + 24 for the
  // type, 4 + 4 for the message, 4 for the code and 1 for the flag.
  expected.push_back(0);
  EXPECT_EQ(blob, expected);
  // The name is pinned as literal text, "struct " included, because a receiver creates the record
  // from exactly this string.
  EXPECT_EQ(kvn::serialization::GetTypeName<remote_exception_data>(),
            "struct kvn::event_routing::remote_exception_data");
}

TEST(RemoteExceptionData, BinaryFormOfThreeLevelsAndBack) {
  remote_exception_data data = Level("A", "outer", -1);
  data.GetOrCreateNested() = Level("B", "middle", 5);
  // The middle level has to exist before this line, since it is reached through the nested
  // pointer.
  data.nested->GetOrCreateNested() = Level("C", "inner", -7);
  const Bytes blob = SerializeToBlob(data);

  Bytes expected;
  AppendLevel(expected, "A", "outer", -1);
  // A flag of 1 stands between two levels and says that another follows; only the innermost level
  // is followed by 0.
  expected.push_back(1);
  AppendLevel(expected, "B", "middle", 5);
  expected.push_back(1);
  AppendLevel(expected, "C", "inner", -7);
  expected.push_back(0);
  EXPECT_EQ(blob, expected);

  remote_exception_data read;
  DeserializeFromBlob(blob, read);
  EXPECT_EQ(Messages(read), (std::vector<std::string>{"outer", "middle", "inner"}));
  // This has to stop the test on failure, because the next lines dereference two nested pointers.
  ASSERT_EQ(read.Levels(), 3u);
  EXPECT_EQ(read.nested->exceptionType, "B");
  EXPECT_EQ(read.nested->nested->code, -7);
}

TEST(RemoteExceptionData, ReadingTakesAnyNonZeroFlagAsANextLevelAndZeroAsTheEnd) {
  Bytes blob;
  AppendLevel(blob, "A", "outer", 1);
  // The writer puts 1 here; 2 shows that the reader compares the flag with zero only.
  blob.push_back(2);
  AppendLevel(blob, "B", "inner", 2);
  blob.push_back(0);
  // A target with a longer chain of its own: the zero flag removes the rest.
  remote_exception_data read = Chain(5);
  DeserializeFromBlob(blob, read);
  EXPECT_EQ(Messages(read), (std::vector<std::string>{"outer", "inner"}));
}

TEST(RemoteExceptionData, MalformedFormsFailWithTheBinaryFormErrors) {
  struct Case {
    const char* name;
    Bytes blob;
    const char* message;
  };
  // The four length bytes say 255 but a single byte follows, and the error text repeats the
  // claimed length.
  Bytes oversized_string = {0xFF, 0, 0, 0, 'x'};
  Bytes missing_flag;
  // A complete level of 14 bytes that ends where its flag should be.
  AppendLevel(missing_flag, "A", "m", 1);
  Bytes cut_level = missing_flag;
  // The flag promises another level, but only one byte of that level's four-byte type length is
  // present. Reading fails on the length itself, hence the same message as for a missing flag.
  cut_level.push_back(1);
  cut_level.push_back(3);
  const std::vector<Case> cases = {
      {"length beyond the input", oversized_string, "kvn::serialization::Deserialize: Invalid string size: 255"},
      {"no flag byte", missing_flag, "kvn::serialization::in_blob_stream_base::get_impl: Missing data"},
      {"next level cut short", cut_level, "kvn::serialization::in_blob_stream_base::get_impl: Missing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_exception_data read;
    try {
      DeserializeFromBlob(c.blob, read);
      // This records a failure without throwing or returning, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(RemoteExceptionData, ReadingRefusesMoreThan64Levels) {
  // 64 levels are read; a 65th is refused with a clear error.
  remote_exception_data read;
  DeserializeFromBlob(SerializeToBlob(Chain(64)), read);
  EXPECT_EQ(read.Levels(), 64u);
  EXPECT_EQ(read.nested->nested->message, "3");

  // A peer's form claiming a long chain: 65 levels, then many more flags.
  Bytes blob = SerializeToBlob(Chain(65));
  try {
    remote_exception_data refused;
    DeserializeFromBlob(blob, refused);
    ADD_FAILURE() << "65 levels were read";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "kvn::event_routing::remote_exception_data: More than 64 levels of nested exceptions.");
  }
}

TEST(RemoteExceptionData, LongChainsAreCopiedMovedAndDestroyedWithoutRecursion) {
  // Far deeper than a recursive copy or destructor could walk on a thread's stack.
  constexpr std::size_t levels = 300'000;
  remote_exception_data chain = Chain(levels);
  remote_exception_data copy(chain);
  EXPECT_EQ(copy.Levels(), levels);
  chain.nested->message = "changed";
  EXPECT_EQ(copy.nested->message, "2");  // a deep copy, not shared levels

  remote_exception_data assigned = Level("x", "y", 0);
  assigned = copy;
  EXPECT_EQ(assigned.Levels(), levels);
  // Assigning a chain's own lower level to it reads the level before replacing it.
  assigned = *assigned.nested;
  // Dropping the head of 300,000 levels leaves 299,999, beginning with the level whose message is
  // "2".
  EXPECT_EQ(assigned.Levels(), levels - 1);
  EXPECT_EQ(assigned.message, "2");

  // Only the new object is examined after the move; nothing here relies on what the source holds.
  remote_exception_data moved(std::move(copy));
  EXPECT_EQ(moved.Levels(), levels);
  // Replacing the long chain by a single level means that its levels are released here too, which
  // again must not recurse.
  moved = Level("short", "s", 1);
  EXPECT_EQ(moved.Levels(), 1u);
}

// --- FromException ---------------------------------------------------------

remote_exception_data Record(const std::exception& e) {
  // FromException fills a record given by the caller. Starting with a fresh one ensures that no
  // earlier chain shows up in the result.
  remote_exception_data data;
  FromException(data, e);
  return data;
}

TEST(FromException, RecordsTypeMessageAndCode) {
  const auto standard = Record(std::runtime_error("plain"));
  EXPECT_EQ(standard.exceptionType, "class std::runtime_error");
  EXPECT_EQ(standard.message, "plain");
  // An exception that carries no code is recorded with 0, while the library's own error built
  // without a code reports -1. The two cases stay distinguishable.
  EXPECT_EQ(standard.code, 0);
  EXPECT_FALSE(standard.nested);

  const auto without_code = Record(kvn::exceptions::error("no code"));
  EXPECT_EQ(without_code.exceptionType, "class kvn::exceptions::error");
  EXPECT_EQ(without_code.code, -1);

  const auto with_code = Record(kvn::exceptions::error(42, "with code"));
  EXPECT_EQ(with_code.code, 42);
  EXPECT_EQ(with_code.message, "with code");
}

TEST(FromException, FollowsNestedExceptions) {
  try {
    try {
      throw kvn::exceptions::error(5, "inner");
    } catch (...) {
      // What is thrown here is a library-made class derived from both runtime_error and
      // nested_exception, holding the exception being handled. The checks below therefore look at
      // the outer message and code, but not at the outer type name.
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    const auto data = Record(e);
    EXPECT_EQ(Messages(data), (std::vector<std::string>{"outer", "inner"}));
    EXPECT_EQ(data.code, 0);
    EXPECT_EQ(data.nested->code, 5);
    EXPECT_EQ(data.nested->exceptionType, "class kvn::exceptions::error");
  }
}

TEST(FromException, ChainEndsBeforeANonStandardException) {
  try {
    try {
      try {
        // An int has no what() to record, so the chain ends at the level above it instead of
        // failing.
        throw 7;
      } catch (...) {
        std::throw_with_nested(std::logic_error("middle"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(Messages(Record(e)), (std::vector<std::string>{"outer", "middle"}));
    // The outermost level keeps an earlier next level when nothing can be recorded below it.
    try {
      try {
        throw 7;
      } catch (...) {
        std::throw_with_nested(std::runtime_error("only"));
      }
    } catch (const std::exception& only) {
      remote_exception_data data = Level("old", "old", 1);
      data.GetOrCreateNested() = Level("kept", "kept", 2);
      // Type, message and code of the given record are overwritten in place, while its next level
      // is replaced only if one was found. A caller that wants nothing but the new chain has to
      // pass a fresh record.
      FromException(data, only);
      EXPECT_EQ(Messages(data), (std::vector<std::string>{"only", "kept"}));
    }
  }
  // A nested_exception made where nothing was being handled holds no exception.
  struct empty_nesting : std::runtime_error, std::nested_exception {
    empty_nesting() : std::runtime_error("alone") {}
  };
  // Rethrowing from an empty nested_exception calls std::terminate, so the held pointer has to be
  // tested before the chain is followed.
  EXPECT_EQ(Record(empty_nesting()).Levels(), 1u);
}

// Throws a chain of `levels` nested exceptions, the innermost first.
[[noreturn]] void ThrowChain(std::size_t levels) {
  // The innermost exception has code 1 and each outer one the next number, so the code of the last
  // recorded level tells whether the end was reached. The count must be at least 1, because 0
  // would wrap around in the recursion.
  if (levels == 1) throw kvn::exceptions::error(1, "level");
  try {
    ThrowChain(levels - 1);
  } catch (...) {
    std::throw_with_nested(kvn::exceptions::error(static_cast<int>(levels), "level"));
  }
}

TEST(FromException, CutsChainsLongerThan64LevelsSoThatPeersCanReadThem) {
  // 63 and 64 must be kept whole, 65 is the first length that is cut, and 200 is far beyond the
  // limit.
  for (const std::size_t levels : {std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{200}}) {
    SCOPED_TRACE(levels);
    try {
      ThrowChain(levels);
    } catch (const std::exception& e) {
      const auto data = Record(e);
      // The marker counts as a level: a cut chain has 64 in total, with the marker in the last
      // place and at most 63 real levels above it.
      EXPECT_EQ(data.Levels(), std::min<std::size_t>(levels, 64));
      const remote_exception_data* last = &data;
      while (last->nested) last = last->nested.get();
      if (levels > 64) {
        EXPECT_EQ(last->message, remote_exception_chain_cut_message);
        EXPECT_EQ(last->code, -1);
      } else {
        EXPECT_EQ(last->message, "level");
        EXPECT_EQ(last->code, 1);
      }
      remote_exception_data read;
      // Reading refuses a 65th level, so a record cut one level too late would be lost on the
      // other side.
      EXPECT_NO_THROW(DeserializeFromBlob(SerializeToBlob(data), read));
      EXPECT_EQ(read.Levels(), data.Levels());
    }
  }
}

// --- Exception classes -----------------------------------------------------

TEST(RpcErrors, MessagesAndCodes) {
  const send_timed_out timed_out("Request", "a.b", L"svc");
  EXPECT_STREQ(timed_out.what(), "Request a.b sent to 'svc' timed out.");
  EXPECT_EQ(timed_out.code(), 1460);
  EXPECT_EQ(timed_out.path(), "a.b");
  EXPECT_EQ(timed_out.endpoint(), L"svc");
  // The wide é becomes the two UTF-8 bytes C3 A9. The expected literal is split after them because
  // a hex escape takes in all hex digits that follow, and the letter c is one.
  EXPECT_STREQ(send_timed_out("Snowball", "p", L"sv\u00e9c").what(), "Snowball p sent to 'sv\xc3\xa9" "c' timed out.");

  const rpc::rpc_call_failed failed("kvn::event_routing::rpc::CallEventRoutingSafe", 1726);
  EXPECT_STREQ(failed.what(), "Rpc call failed in kvn::event_routing::rpc::CallEventRoutingSafe function.");
  // The code does not appear in the message text and can be had only through code().
  EXPECT_EQ(failed.code(), 1726);

  const rpc::module_already_initialized twice;
  EXPECT_STREQ(twice.what(), "event_routing::rpc: Module has been already initialized");
  EXPECT_EQ(twice.code(), -1);

  remote_exception_data data = Level("class std::runtime_error", "remote text", 17);
  data.GetOrCreateNested() = Level("class kvn::exceptions::error", "inner", 3);
  const remote_exception remote("request", L"me", L"peer", "x.y", data);
  // Changing the source after construction shows that the exception holds its own copy of the
  // whole chain; the checks below still find "inner".
  data.nested->message = "changed";
  EXPECT_STREQ(remote.what(), "remote text");
  EXPECT_EQ(remote.code(), 17);
  EXPECT_EQ(remote.kind(), "request");
  EXPECT_EQ(remote.senderConnectionString(), L"me");
  EXPECT_EQ(remote.targetConnectionString(), L"peer");
  EXPECT_EQ(remote.path(), "x.y");
  EXPECT_EQ(Messages(remote.data()), (std::vector<std::string>{"remote text", "inner"}));
  const remote_exception copied(remote);
  EXPECT_EQ(copied.data().nested->message, "inner");
}

TEST(RpcErrors, CallEventRoutingSafeTurnsARaisedRpcFailureIntoRpcCallFailed) {
  EXPECT_EQ(rpc::CallEventRoutingSafe([] { return 5u; }), 5u);
  int calls = 0;
  // A callable without a result is accepted as well as one that returns a value, and it runs
  // exactly once.
  rpc::CallEventRoutingSafe([&] { ++calls; });
  EXPECT_EQ(calls, 1);

  // Cleared first, so that the 1727 found later must have been set by the failing call.
  SetLastError(0);
  try {
    // The body has no return statement, so the explicit return type is what makes this a call with
    // a result.
    rpc::CallEventRoutingSafe([]() -> DWORD { rpc::RaiseRpcException(1727); });
    ADD_FAILURE() << "no exception";
  } catch (const rpc::rpc_call_failed& e) {
    EXPECT_EQ(e.code(), 1727);
    EXPECT_STREQ(e.what(), "Rpc call failed in kvn::event_routing::rpc::CallEventRoutingSafe function.");
    EXPECT_EQ(GetLastError(), 1727u);
  }
  // The guard takes every exception, a C++ exception leaving the call too (under
  // the code such exceptions carry).
  try {
    rpc::CallEventRoutingSafe([]() -> int { throw std::runtime_error("marshalling failed"); });
    ADD_FAILURE() << "no exception";
  } catch (const rpc::rpc_call_failed& e) {
    // The value does not fit a positive signed 32-bit number, so it is compared as a DWORD.
    EXPECT_EQ(static_cast<DWORD>(e.code()), 0xE06D7363u);
  }
}

// --- Typed data and RPC output buffers -------------------------------------

class RemoteExceptionHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registration object is stored in the fixture, which is created anew for each test, so it
    // is held for the whole test body and let go afterwards.
    registration_ =
        kvn::serialization::RegisterCustomData<kvn::serialization::SerializableData<remote_exception_data>>();
  }
  std::shared_ptr<kvn::tasklib::keep_registered> registration_;
};

TEST_F(RemoteExceptionHolder, CreatedRecordGoesOutInItsBinaryForm) {
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  // The pointer leads into data owned by the holder: what is written through it is what
  // ToRpcOutBuffers later sends. It must not be used after the holder is gone.
  remote_exception_data* record = CreateRemoteExceptionData(holder);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->code, -1);
  FromException(*record, kvn::exceptions::error(9, "handler failed"));

  char* name = nullptr;
  std::uint8_t* data = nullptr;
  ULONG length = 0;
  ASSERT_TRUE(rpc::ToRpcOutBuffers(holder, &name, &data, &length));
  EXPECT_STREQ(name, "struct kvn::event_routing::remote_exception_data");
  Bytes expected;
  AppendLevel(expected, "class kvn::exceptions::error", "handler failed", 9);
  expected.push_back(0);
  EXPECT_EQ(Bytes(data, data + length), expected);
  // Both blocks come from the process heap and belong to the caller after success, so they have to
  // be released with HeapFree.
  HeapFree(GetProcessHeap(), 0, name);
  HeapFree(GetProcessHeap(), 0, data);

  // The other side rebuilds the record from the type name and the bytes.
  auto received = kvn::serialization::AcquireBinSerializationModule()->CreateData(
      "struct kvn::event_routing::remote_exception_data");
  ASSERT_TRUE(received);
  received->GetData()->SetSerializedData(expected.data(), expected.size());
  const remote_exception_data* read = RemoteExceptionDataPtr(received);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->message, "handler failed");
  EXPECT_EQ(read->code, 9);
}

TEST(RemoteExceptionDataObject, ErrorsNameTheRecordType) {
  // Nothing has been stored in this object yet. Both ways of reading it throw, and the text names
  // the record type and the method.
  kvn::serialization::SerializableData<remote_exception_data> empty;
  const std::string prefix = "kvn::serialization::ConcreteData<struct kvn::event_routing::remote_exception_data>";
  try {
    (void)empty.Value();
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(std::string(e.what()), prefix + "::Value: Invalid data.");
  }
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  try {
    empty.GetSerializedData(bytes, size);
    ADD_FAILURE() << "no error";
  } catch (const kvn::exceptions::error& e) {
    EXPECT_EQ(std::string(e.what()), prefix + "::GetSerializedData: Invalid data.");
  }
}

TEST_F(RemoteExceptionHolder, EmptyHolderGivesAnEmptyNameAndNoData) {
  char* name = nullptr;
  // The outputs start with values that differ from the expected ones, so the checks prove that
  // they were written. The address of name merely serves as a non-null pointer and is not read
  // through.
  std::uint8_t* data = reinterpret_cast<std::uint8_t*>(&name);
  ULONG length = 99;
  ASSERT_TRUE(rpc::ToRpcOutBuffers(nullptr, &name, &data, &length));
  ASSERT_NE(name, nullptr);
  // A missing holder counts as success. The name is still an allocated, empty string that the
  // caller has to free, whereas there is no data block.
  EXPECT_EQ(name[0], '\0');
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
  HeapFree(GetProcessHeap(), 0, name);
}

// Allocations succeed (from the process heap) until the budget is spent.
std::atomic<int> allocation_budget{0};
// Counts successful allocations only. The allocator is installed as a plain function, so its state
// has to live outside the test.
std::atomic<int> allocations_made{0};
void* BudgetedAllocation(SIZE_T bytes) {
  // fetch_sub returns the value before the subtraction: with a budget of 1 the first call sees 1
  // and allocates, the second sees 0 and fails.
  if (allocation_budget.fetch_sub(1) <= 0) return nullptr;
  ++allocations_made;
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

TEST_F(RemoteExceptionHolder, FailedAllocationHandsOutNothing) {
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  ASSERT_NE(CreateRemoteExceptionData(holder), nullptr);
  struct restore {
    // Passing null removes the test's allocator on every way out of the test, so later tests do
    // not meet a spent budget.
    ~restore() { rpc::detail::SetOutBufferAllocator(nullptr); }
  } restore_allocator;
  rpc::detail::SetOutBufferAllocator(&BudgetedAllocation);

  // A filled holder needs two blocks: budget 0 fails on the first, budget 1 on the second.
  for (const int budget : {0, 1}) {
    SCOPED_TRACE(budget);
    allocation_budget = budget;
    allocations_made = 0;
    // Recognizable values that are never dereferenced. After a failure all three outputs must be
    // unchanged, so the caller has nothing to free.
    char* name = reinterpret_cast<char*>(0x10);
    std::uint8_t* data = reinterpret_cast<std::uint8_t*>(0x20);
    ULONG length = 7;
    EXPECT_FALSE(rpc::ToRpcOutBuffers(holder, &name, &data, &length));
    EXPECT_EQ(allocations_made.load(), budget);  // a name block made before a failure was freed (ASan checks)
    EXPECT_EQ(name, reinterpret_cast<char*>(0x10));
    EXPECT_EQ(data, reinterpret_cast<std::uint8_t*>(0x20));
    EXPECT_EQ(length, 7u);
  }
  // Even an empty holder needs a block for its empty name, so it fails too when nothing can be
  // allocated.
  allocation_budget = 0;
  char* name = nullptr;
  std::uint8_t* data = nullptr;
  ULONG length = 0;
  EXPECT_FALSE(rpc::ToRpcOutBuffers(nullptr, &name, &data, &length));
}

TEST(RemoteExceptionHolderUnregistered, CreateGivesNullWhenTheTypeIsNotRegistered) {
  // The RPC module registers the type for the whole process once it exists.
  KVN_TEST_IN_OWN_PROCESS();
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  // A missing registration is reported by a null pointer and not by an exception, so callers have
  // to test the result before writing to it.
  EXPECT_EQ(CreateRemoteExceptionData(holder), nullptr);
}

}  // namespace
}  // namespace kvn::event_routing
