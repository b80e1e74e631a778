/*
 * Checks in which order a request router asks its handlers and how a search ends: with an answer,
 * with false or with an exception. The fixture's recorder notes each handler that is asked
 * together with the parameters it got, and route sends a request without input, so many tests just
 * compare the recorded order with the expected one. Registering returns an object that keeps the
 * handler in place, which is why the tests store these objects. Later tests cover monitors, a
 * handler that removes itself, enumeration and the lock around registration.
 */
#include "framework/event_routing/request_router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "framework/serialization/data.h"

namespace kvn::event_routing::impl {
namespace {

namespace names = routing_parameter_names;
using cookie_t = std::shared_ptr<kvn::tasklib::keep_registered>;

struct test_holder final : kvn::serialization::IDataHolder {
  // Gives a plain pointer to data that the holder continues to own, or null while none is set.
  kvn::serialization::IData* GetData() const override { return data.get(); }
  std::shared_ptr<kvn::serialization::string_data_t> data;
};

class RequestRouterTest : public ::testing::Test {
 protected:
  // A handler recording "<name>" and answering with `answer`.
  RequestHandlerFunction recorder(const std::string& name, bool answer) {
    return [this, name, answer](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&,
                                MutableDataHolderPtr&, const RoutingParameters& params) {
      calls.push_back(name);
      // Copies the parameters as the handler receives them, which shows what the router added or
      // removed on the way.
      seen.push_back(params);
      return answer;
    };
  }
  bool route(const std::string& path, const RoutingParameters& params = {}) {
    // Both start empty and are dropped on return, so tests see only the result or the exception.
    MutableDataHolderPtr output, error;
    return router->RouteRequest(path, nullptr, output, error, params);
  }

  // Members are destroyed in reverse order: the registrations go first, while the router and the
  // lists used by the handlers still exist.
  std::shared_ptr<RequestRoutingImpl> router = std::make_shared<RequestRoutingImpl>();
  std::vector<std::string> calls;
  std::vector<RoutingParameters> seen;
  std::vector<cookie_t> cookies;
};

TEST_F(RequestRouterTest, AsksDeepestLevelFirstThenFallbacks) {
  // All of these decline, so the search visits every matching level. "a.b" is registered but must
  // not be asked for "a.b.c": without a wildcard a path matches only itself.
  for (const char* path : {"*", "a.*", "a.b.*", "a.b.c", "a.b"})
    cookies.push_back(router->RegisterRequestHandler(path, 0, recorder(path, false), path));
  // Fallbacks come after all request handlers, so even "*" is asked before the more specific
  // fallback "a.*".
  cookies.push_back(router->RegisterFallbackHandler("a.*", recorder("fallback", true), "fb"));
  EXPECT_TRUE(route("a.b.c"));
  EXPECT_EQ(calls, (std::vector<std::string>{"a.b.c", "a.b.*", "a.*", "*", "fallback"}));
}

TEST_F(RequestRouterTest, FirstAnsweringLevelEndsTheSearch) {
  cookies.push_back(router->RegisterRequestHandler("*", 0, recorder("root", true), "root"));
  cookies.push_back(router->RegisterRequestHandler("a.b", 0, recorder("exact", true), "exact"));
  EXPECT_TRUE(route("a.b"));
  EXPECT_EQ(calls, (std::vector<std::string>{"exact"}));
}

TEST_F(RequestRouterTest, TwoAnswersOfOneLevelNameBothHandlers) {
  cookies.push_back(router->RegisterRequestHandler("L", 0, recorder("1", true), "D"));
  cookies.push_back(router->RegisterRequestHandler("L", 0, recorder("2", true), "E"));
  // The search goes on after a first answer to detect a second one at the same level and priority.
  // The second answer raises the error at once, so this handler is not asked.
  cookies.push_back(router->RegisterRequestHandler("L", 0, recorder("3", true), "F"));
  try {
    route("L");
    FAIL() << "no exception";
  } catch (const multiple_request_handlers& e) {
    EXPECT_STREQ(e.what(), "Multiple handler registered for processing of L request. Handlers:\n  1-D\n  1-E.");
    EXPECT_EQ(e.path(), "L");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"1", "2"}));
}

TEST_F(RequestRouterTest, SmallerPriorityIsAskedFirstAndWins) {
  cookies.push_back(router->RegisterRequestHandler("p", 5, recorder("five", true), "5"));
  // Registered later but asked first, because -1 is smaller than 5. Its answer ends the search
  // before the other priority is reached, so the two do not count as a conflict.
  cookies.push_back(router->RegisterRequestHandler("p", -1, recorder("minus", true), "-1"));
  EXPECT_TRUE(route("p"));
  EXPECT_EQ(calls, (std::vector<std::string>{"minus"}));
}

TEST_F(RequestRouterTest, OnlyTheFirstRedirectionIsAsked) {
  cookies.push_back(router->RegisterRedirectionHandler("r", recorder("r1", true), "1"));
  cookies.push_back(router->RegisterRedirectionHandler("r", recorder("r2", true), "2"));
  // Redirections come before request handlers. The first one answers, so neither the second nor
  // this handler is asked, and no conflict is reported.
  cookies.push_back(router->RegisterRequestHandler("r", 0, recorder("request", true), "q"));
  EXPECT_TRUE(route("r"));
  EXPECT_EQ(calls, (std::vector<std::string>{"r1"}));
}

TEST_F(RequestRouterTest, UnansweredRequestThrowsWithTheParameterText) {
  cookies.push_back(router->RegisterFallbackHandler("P", recorder("fallback", false), "fb"));
  RoutingParameters params;
  SetRoutingParameter(params, "a", std::int64_t{5});
  try {
    route("P", params);
    FAIL() << "no exception";
  } catch (const request_was_not_processed& e) {
    // Each parameter is shown with both its text and its number; only the number was set, so the
    // text is empty.
    EXPECT_STREQ(e.what(), "Request 'P' was not processed. Routing parameters: a= text: '', number: 5");
    EXPECT_EQ(e.params(), params);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"fallback"}));
}

TEST_F(RequestRouterTest, OptionsAsSpelled) {
  cookies.push_back(router->RegisterRequestHandler("o", 0, recorder("request", false), "q"));
  cookies.push_back(router->RegisterFallbackHandler("o", recorder("fallback", true), "fb"));
  RoutingParameters params;
  // Options are found by these exact strings, so the spelling must stay the same on the sending
  // and the routing side.
  SetRoutingParameter(params, "skip_request_fallbacsk", std::int64_t{1});
  SetRoutingParameter(params, "supress_not_processed_exception", std::int64_t{1});
  EXPECT_FALSE(route("o", params));
  EXPECT_EQ(calls, (std::vector<std::string>{"request"}));
  // The router uses up this option itself and does not hand it on to handlers.
  EXPECT_FALSE(seen[0].contains("supress_not_processed_exception"));
  params.erase("supress_not_processed_exception");
  // The fallback would answer, but it is still skipped, so without the second option the
  // unanswered request throws.
  EXPECT_THROW(route("o", params), request_was_not_processed);
}

TEST_F(RequestRouterTest, PreferLocalAsksLocallyFirst) {
  cookies.push_back(router->RegisterRequestHandler("x", 0, recorder("h", false), "h"));
  cookies.push_back(router->RegisterFallbackHandler("x", recorder("fb", true), "fb"));
  RoutingParameters params;
  SetRoutingParameter(params, "prefer_local_request_handlers", std::int64_t{1});
  EXPECT_TRUE(route("x", params));
  // The first pass asks "h" with the local session and leaves the fallbacks out. As "h" declines,
  // the normal pass asks "h" again and then "fb", which makes three calls.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].at("target_session").numValue, -3);
  EXPECT_FALSE(seen[1].contains("target_session"));
  EXPECT_FALSE(seen[0].contains("prefer_local_request_handlers"));
  // Already local: one pass only.
  calls.clear();
  // The request now names the local session itself, so a separate local pass would only repeat the
  // same search.
  SetRoutingParameter(params, "target_session", std::int64_t{-3});
  EXPECT_TRUE(route("x", params));
  EXPECT_EQ(calls, (std::vector<std::string>{"h", "fb"}));
}

TEST_F(RequestRouterTest, AnswerWithErrorDataGivesFalse) {
  auto holder = std::make_shared<test_holder>();
  holder->data = std::make_shared<kvn::serialization::string_data_t>();
  cookies.push_back(router->RegisterRequestHandler(
      "e", 0,
      [holder](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&, MutableDataHolderPtr& error,
               const RoutingParameters&) {
        // Error data outweighs the handler's true: the caller gets false, yet no exception,
        // because the request did find a handler.
        error = holder;
        return true;
      },
      "e"));
  EXPECT_FALSE(route("e"));
}

TEST_F(RequestRouterTest, MonitorsSeeIdsRecordAndException) {
  std::vector<std::pair<RoutingParameters, monitor::request_handling_info_3>> reports;
  std::vector<bool> failed;
  auto monitor = router->RegisterMonitorHandler(
      [&](const std::string&, const DataHolderPtr&, const DataHolderPtr&, const DataHolderPtr&,
          const RoutingParameters& params, const monitor::request_handling_info_3& record, std::exception_ptr e) {
        // Copied, so that they can be examined after routing has returned.
        reports.emplace_back(params, record);
        failed.push_back(e != nullptr);
      });
  cookies.push_back(router->RegisterRequestHandler("m", 0, recorder("m", true), "md"));
  EXPECT_TRUE(route("m"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(seen[0].contains("monitoring_message_id"));
  EXPECT_TRUE(seen[0].contains("monitoring_message_pid"));
  // The local variable has the same name as the namespace, but before :: only namespaces and types
  // are looked up, so this still names the namespace.
  EXPECT_EQ(reports[0].second.phase, monitor::request_handling_phase::finished);
  ASSERT_TRUE(reports[0].second.handledBy);
  EXPECT_EQ(reports[0].second.handledBy->description, "md");
  EXPECT_FALSE(failed[0]);

  RoutingParameters given;
  SetRoutingParameter(given, "monitoring_message_id", std::int64_t{77});
  EXPECT_THROW(route("none", given), request_was_not_processed);
  // An id supplied by the caller is kept and not replaced by a new one.
  EXPECT_EQ(reports[1].first.at("monitoring_message_id").numValue, 77);
  // An unanswered request is reported as well, with the exception that the caller receives.
  EXPECT_TRUE(failed[1]);
}

TEST_F(RequestRouterTest, HandlerMayReleaseItsOwnCookie) {
  cookie_t self;
  // Captured by reference, because the registration object exists only after this call returns.
  self = router->RegisterRequestHandler(
      "s", 0,
      [&self](const std::string&, const DataHolderPtr&, MutableDataHolderPtr&, MutableDataHolderPtr&,
              const RoutingParameters&) {
        // This removes the handler while it is still running, so the router must keep the function
        // alive until the call is over.
        self.reset();
        return true;
      },
      "s");
  EXPECT_TRUE(route("s"));
  EXPECT_THROW(route("s"), request_was_not_processed);
}

TEST_F(RequestRouterTest, EnumeratesRequestHandlersOnly) {
  EXPECT_TRUE(router->EnumerateHandlers().empty());
  cookies.push_back(router->RegisterRequestHandler("*", 0, recorder("", false), "all"));
  cookies.push_back(router->RegisterRequestHandler("b.*", 0, recorder("", false), "below"));
  cookies.push_back(router->RegisterFallbackHandler("c", recorder("", false), "fb"));
  EXPECT_EQ(router->EnumerateHandlers(),
            (std::vector<std::pair<std::string, std::string>>{{"*", "all"}, {"b.*", "below"}}));
  // A wildcard in the middle of a path is refused with an exception at registration.
  EXPECT_THROW(router->RegisterRequestHandler("a.*.b", 0, recorder("", false), "bad"), kvn::exceptions::error);
}

// The registration announcement runs code (pre-checks, monitors of the event
// router) that may wait for another thread using this router.
TEST_F(RequestRouterTest, AnnouncementRunsOutsideTheRoutingLock) {
  // Declared ahead of its creation so that the callback can reach it by reference. No registration
  // happens before it is assigned.
  std::shared_ptr<RequestRoutingImpl> announcing;
  std::future<cookie_t> other;
  bool other_thread_done = false;
  announcing = std::make_shared<RequestRoutingImpl>([&](const std::string& path) {
    // The registration made by the other thread is announced too; returning here keeps it from
    // starting yet another one.
    if (path != "a") return;
    other = std::async(std::launch::async, [&] {
      return announcing->RegisterRequestHandler("a.more", 0, recorder("", false), "more");
    });
    // If the routing lock were held during the announcement, the other thread would wait for this
    // one. The time limit turns that deadlock into a failed check.
    other_thread_done = other.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  });
  cookies.push_back(announcing->RegisterRequestHandler("a", 0, recorder("", false), "a"));
  EXPECT_TRUE(other_thread_done);
  cookies.push_back(other.get());  // completes once the routing lock is free
}

}  // namespace
}  // namespace kvn::event_routing::impl
