/*
 * Checks how a typed request carries a struct to a handler and turns what the handler leaves into
 * a struct or an exception. Two small records are described to the serializer through
 * record_traits, so they can travel inside data holders. The fixture registers a handler on a
 * router of its own, and its tests send through that router with SendRequestVia; one test goes
 * through the module's router instead. The failing cases differ only in what the handler leaves
 * behind: an error, nothing, data of another type, or no handler at all.
 */
#include "framework/event_routing/request.h"

#include <gtest/gtest.h>

#include <string>

#include "framework/serialization/bin_serialization_module.h"
#include "framework/serialization/data_access.h"

namespace kvn::event_routing {
namespace {
struct question {
  std::int32_t value = 0;
};
struct answer {
  std::string text;
};
}  // namespace
}  // namespace kvn::event_routing

// The enclosing namespaces are closed first because a specialisation has to stand in a namespace
// that encloses kvn::serialization. It must also come before the first use of MakeDataValue or
// DataValuePtr with this type.
template <>
struct kvn::serialization::record_traits<kvn::event_routing::question> {
  static constexpr const char* type_name = "struct kvn::event_routing::question";
  static constexpr auto fields = std::make_tuple(field("value", &kvn::event_routing::question::value));
};
template <>
struct kvn::serialization::record_traits<kvn::event_routing::answer> {
  static constexpr const char* type_name = "struct kvn::event_routing::answer";
  static constexpr auto fields = std::make_tuple(field("text", &kvn::event_routing::answer::text));
};

namespace kvn::event_routing {
namespace {

using ask = Request<answer, question>;

class TypedRequestTest : public ::testing::Test {
 protected:
  // Registers a handler on "q" that answers with what `fill` leaves.
  void answer_with(std::function<void(const question&, MutableDataHolderPtr&, MutableDataHolderPtr&)> fill) {
    // When a test calls this twice, the new handler is registered before the assignment drops the
    // old cookie. From then on only the new handler answers on "q".
    cookie = router->RegisterRequestHandler(
        "q", 0,
        [fill](const std::string&, const DataHolderPtr& input, MutableDataHolderPtr& output,
               MutableDataHolderPtr& error, const RoutingParameters&) {
          fill(*kvn::serialization::DataValuePtr<question>(input), output, error);
          return true;
        },
        "typed");
  }
  static void set_answer(MutableDataHolderPtr& output, const std::string& text) {
    kvn::serialization::MakeDataValue<answer>(output)->text = text;
  }

  std::shared_ptr<impl::RequestRoutingImpl> router = std::make_shared<impl::RequestRoutingImpl>();
  std::shared_ptr<kvn::tasklib::keep_registered> cookie;
};

TEST_F(TypedRequestTest, ReturnsTheHandlersValue) {
  answer_with([](const question& q, MutableDataHolderPtr& output, MutableDataHolderPtr&) {
    set_answer(output, "got " + std::to_string(q.value));
  });
  EXPECT_EQ(ask::SendRequestVia(*router, "q", question{7}, {}).text, "got 7");
}

// The cookie has to live until the request has been sent. Its release at the end of the test takes
// the handler off the shared router again, so later tests do not meet it.
TEST(TypedRequest, SendRequestUsesTheModulesRouter) {
  auto cookie = AcquireEventRoutingModule()->GetRequestRouting()->RegisterRequestHandler(
      "typed.module", 0,
      [](const std::string&, const DataHolderPtr& input, MutableDataHolderPtr& output, MutableDataHolderPtr&,
         const RoutingParameters&) {
        kvn::serialization::MakeDataValue<answer>(output)->text =
            std::to_string(kvn::serialization::DataValuePtr<question>(input)->value);
        return true;
      },
      "typed");
  EXPECT_EQ(ask::SendRequest("typed.module", question{42}, {}).text, "42");
}

// An error holder outweighs an output: the handler sets both and reports success, yet the caller
// gets request_error carrying the error data.
TEST_F(TypedRequestTest, OutputAndErrorGiveRequestError) {
  answer_with([](const question&, MutableDataHolderPtr& output, MutableDataHolderPtr& error) {
    set_answer(output, "discarded");
    error = kvn::serialization::AcquireBinSerializationModule()->CreateData("string");
  });
  try {
    ask::SendRequestVia(*router, "q", question{}, {});
    FAIL() << "no exception";
  } catch (const request_error& e) {
    EXPECT_STREQ(e.what(), "Request handler failed with error.");
    EXPECT_NE(e.error_data(), nullptr);
  }
}

// The same request fails in two ways, and both messages name the path and the expected type. The
// second one also names the type that came back.
TEST_F(TypedRequestTest, MissingOrForeignOutputIsNamed) {
  answer_with([](const question&, MutableDataHolderPtr&, MutableDataHolderPtr&) {});
  const std::string expected = kvn::serialization::GetTypeName<answer>();
  try {
    ask::SendRequestVia(*router, "q", question{}, {});
    FAIL() << "no exception";
  } catch (const no_output_data& e) {
    EXPECT_EQ(std::string(e.what()), "Request q: '" + expected + "' data type expected but no data returned.");
  }
  answer_with([](const question&, MutableDataHolderPtr& output, MutableDataHolderPtr&) {
    output = kvn::serialization::AcquireBinSerializationModule()->CreateData("string");
  });
  try {
    ask::SendRequestVia(*router, "q", question{}, {});
    FAIL() << "no exception";
  } catch (const unexpected_data_type& e) {
    EXPECT_EQ(std::string(e.what()), "Request q: '" + expected + "' data type expected but 'string' returned.");
  }
}

// Nothing is registered on "nobody". With the parameter set to 1 the router stays quiet, so the
// typed layer is the one to notice the missing output; without it the router's own exception comes
// through.
TEST_F(TypedRequestTest, SuppressedNotProcessedGivesNoOutputData) {
  RoutingParameters params;
  SetRoutingParameter(params, routing_parameter_names::suppress_not_processed_exception, std::int64_t{1});
  EXPECT_THROW(ask::SendRequestVia(*router, "nobody", question{}, params), no_output_data);
  EXPECT_THROW(ask::SendRequestVia(*router, "nobody", question{}, {}), request_was_not_processed);
}

}  // namespace
}  // namespace kvn::event_routing
