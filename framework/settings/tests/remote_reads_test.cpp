/*
 * Checks ReadFromService from the reader's side. A handler registered in this process under a
 * request name answers with a preset value and code, and each test compares the returned code, the
 * caller's variable and what the handler noted down. The type of the variable picks the request,
 * so a handler has to be registered under the name for that type before the read. The tests cover
 * an answer that is taken, one that is ignored, a path refused early, a request with no handler,
 * and the timeout sent along.
 */
#include "framework/settings/src/rpc/remote_reads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/event_routing/request_router.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/settings/src/property/settings_requests.h"

namespace kvn::settings {
namespace {

namespace er = kvn::event_routing;

// A stand-in of the service's handler of one request: answers `answer` and
// records what it was asked.
template <typename Output>
struct StandInHandler {
  Output answer;
  std::wstring askedPath;
  // Two marks tell the failures apart: -2 means the handler was never reached, -1 that it was
  // reached without a timeout parameter.
  std::int64_t timeoutMs = -2;
  int calls = 0;
  // Declared last, so it is destroyed before the fields that the registered lambdas write to.
  // Those lambdas hold this, so the object must stay where it is once Register has run.
  std::shared_ptr<kvn::tasklib::keep_registered> cookie;

  void Register(const char* request) {
    auto typed = er::CustomRequestHandler<GetPropertyOrDefaultInput, Output>(
        [this](const GetPropertyOrDefaultInput& in, Output& out) {
          ++calls;
          askedPath = in.path;
          out = answer;
        });
    // The typed handler sees only the decoded input, so this outer one is registered instead: it
    // takes the timeout from the raw routing parameters, then passes the call on unchanged.
    cookie = er::RegisterRequestHandler(
        request, 0,
        [this, typed](const std::string& path, const er::DataHolderPtr& input, er::MutableDataHolderPtr& output,
                      er::MutableDataHolderPtr& error, const er::RoutingParameters& params) {
          auto it = params.find("rpc_call_timeout_ms");
          timeoutMs = it != params.end() ? it->second.numValue : -1;
          return typed(path, input, output, error, params);
        },
        "stand-in of the settings service");
  }
};

const PropertyPath kPath(L"diziv://settings/Common/LogMaxSize");

TEST(RemoteReadTest, AnswerWithCodeZeroReplacesTheValue) {
  StandInHandler<GetPropertyOrDefaultInt32Output> handler;
  // The value comes first, the code second.
  handler.answer = {4096, 0};
  handler.Register("app.settings.GetPropertyOrDefaultInt32");
  std::int32_t value = 7;
  EXPECT_EQ(ReadFromService(kPath, value), 0);
  EXPECT_EQ(value, 4096);
  EXPECT_EQ(handler.askedPath, L"diziv://settings/Common/LogMaxSize");
}

TEST(RemoteReadTest, NonZeroCodeLeavesTheDefault) {
  StandInHandler<GetPropertyOrDefaultInt32Output> handler;
  // 99 differs from the 7 below, so a value copied despite code 3 would show.
  handler.answer = {99, 3};
  handler.Register("app.settings.GetPropertyOrDefaultInt32");
  std::int32_t value = 7;
  EXPECT_EQ(ReadFromService(kPath, value), 3);
  EXPECT_EQ(value, 7);
}

TEST(RemoteReadTest, EveryTypeAsksItsOwnRequest) {
  StandInHandler<GetPropertyOrDefaultInt64Output> int64Handler;
  // 1LL << 40 needs more than 32 bits; cut to 32 bits it would be 0.
  int64Handler.answer = {1LL << 40, 0};
  int64Handler.Register("app.settings.GetPropertyOrDefaultInt64");
  StandInHandler<GetPropertyOrDefaultStringOutput> stringHandler;
  stringHandler.answer = {L"text", 0};
  stringHandler.Register("app.settings.GetPropertyOrDefaultString");
  StandInHandler<GetPropertyOrDefaultStringVectorOutput> listHandler;
  listHandler.answer = {{L"a", L"b"}, 0};
  listHandler.Register("app.settings.GetPropertyOrDefaultStringVector");
  StandInHandler<GetPropertyOrDefaultBlobOutput> blobHandler;
  blobHandler.answer = {{1, 2, 3}, 0};
  blobHandler.Register("app.settings.GetPropertyOrDefaultBlob");

  std::int64_t number = 0;
  std::wstring text;
  std::vector<std::wstring> list;
  std::vector<std::uint8_t> blob;
  EXPECT_EQ(ReadFromService(kPath, number), 0);
  EXPECT_EQ(ReadFromService(kPath, text), 0);
  EXPECT_EQ(ReadFromService(kPath, list), 0);
  EXPECT_EQ(ReadFromService(kPath, blob), 0);
  EXPECT_EQ(number, 1LL << 40);
  EXPECT_EQ(text, L"text");
  EXPECT_EQ(list, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(blob, (std::vector<std::uint8_t>{1, 2, 3}));
  // Four reads and four calls in total: no read asked twice.
  EXPECT_EQ(int64Handler.calls + stringHandler.calls + listHandler.calls + blobHandler.calls, 4);
}

// A path that is not valid (no store type, no store) is refused before anything
// is sent.
TEST(RemoteReadTest, InvalidPathIsRefusedBeforeSending) {
  // Registered although it must not be reached: a request sent by mistake is then counted instead
  // of failing for want of a handler.
  StandInHandler<GetPropertyOrDefaultInt32Output> handler;
  handler.Register("app.settings.GetPropertyOrDefaultInt32");
  // The first text has an unknown scheme, the second an empty store name between the slashes.
  for (const wchar_t* text : {L"unknown://settings/S/K", L"diziv:///S/K"}) {
    const PropertyPath path(text);
    std::int32_t value = 7;
    try {
      ReadFromService(path, value);
      ADD_FAILURE() << "no exception for " << path.Text().size();
    } catch (const kvn::exceptions::property_error& e) {
      EXPECT_EQ(e.code(), 4317);
      EXPECT_STREQ(e.what(), "Path is not valid");
    }
    EXPECT_EQ(value, 7);
  }
  EXPECT_EQ(handler.calls, 0);
}

TEST(RemoteReadTest, NoServiceGivesNotProcessed) {
  std::wstring value = L"default";
  EXPECT_THROW(ReadFromService(kPath, value), er::request_was_not_processed);
  // The exception leaves the caller's default in place, as a non-zero code does.
  EXPECT_EQ(value, L"default");
}

// The request carries a call timeout, so a service that never answers can't
// keep the reader waiting without a bound.
TEST(RemoteReadTest, RequestCarriesTheCallTimeout) {
  StandInHandler<GetPropertyOrDefaultStringOutput> handler;
  handler.Register("app.settings.GetPropertyOrDefaultString");
  std::wstring value;
  ReadFromService(kPath, value);
  EXPECT_EQ(handler.timeoutMs, kRemoteReadTimeoutMs);
}

}  // namespace
}  // namespace kvn::settings
