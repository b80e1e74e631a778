#include "framework/event_routing/typed_handlers.h"

#include <gtest/gtest.h>

#include <string>

namespace kvn::event_routing {
namespace {
struct sum_input {
  std::int32_t a = 0;
  std::int32_t b = 0;
};
struct sum_answer {
  std::int32_t sum = 0;
};
}  // namespace
}  // namespace kvn::event_routing

template <>
struct kvn::serialization::record_traits<kvn::event_routing::sum_input> {
  static constexpr const char* type_name = "struct kvn::event_routing::sum_input";
  static constexpr auto fields =
      std::make_tuple(field("a", &kvn::event_routing::sum_input::a), field("b", &kvn::event_routing::sum_input::b));
};
template <>
struct kvn::serialization::record_traits<kvn::event_routing::sum_answer> {
  static constexpr const char* type_name = "struct kvn::event_routing::sum_answer";
  static constexpr auto fields = std::make_tuple(field("sum", &kvn::event_routing::sum_answer::sum));
};

namespace kvn::event_routing {
namespace {

std::shared_ptr<kvn::serialization::IDataHolder> narrow(const std::string& text) {
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  *kvn::serialization::MakeDataValue<std::string>(holder) = text;
  return holder;
}

TEST(TypedHandlers, TextHandlersConvertBetweenTextKinds) {
  std::wstring wide_seen = L"(not called)";
  auto wide = WStringEventHandler([&](const std::wstring& text) { wide_seen = text; });
  wide("p", narrow("\xC3\xBC"), {});
  EXPECT_EQ(wide_seen, L"\u00FC");
  wide("p", kvn::serialization::CreateWStringData(L"w"), {});
  EXPECT_EQ(wide_seen, L"w");
  wide_seen = L"(not called)";
  std::shared_ptr<kvn::serialization::IDataHolder> number;
  *kvn::serialization::MakeDataValue<std::int32_t>(number) = 1;
  wide("p", number, {});
  wide("p", nullptr, {});
  EXPECT_EQ(wide_seen, L"(not called)");

  std::string narrow_seen;
  auto text = StringEventHandler([&](const std::string& t) { narrow_seen = t; });
  text("p", kvn::serialization::CreateWStringData(L"\u00FC"), {});
  EXPECT_EQ(narrow_seen, "\xC3\xBC");
}

TEST(TypedHandlers, CustomRequestHandlerAnswersOnlyItsInputType) {
  kvn::serialization::RegisterTypeForProcess<sum_input, 1>();
  kvn::serialization::RegisterTypeForProcess<sum_answer, 1>();
  auto cookie = RegisterRequestHandler(
      "typed.sum", 0,
      CustomRequestHandler<sum_input, sum_answer>([](const sum_input& in, sum_answer& out) { out.sum = in.a + in.b; }),
      "sum");
  EXPECT_EQ((Request<sum_answer, sum_input>::SendRequest("typed.sum", sum_input{2, 3}, {}).sum), 5);
  MutableDataHolderPtr output, error;
  RoutingParameters quiet;
  SetRoutingParameter(quiet, routing_parameter_names::suppress_not_processed_exception, std::int64_t{1});
  EXPECT_FALSE(RouteRequest("typed.sum", narrow("not a sum"), output, error, quiet));
  EXPECT_EQ(output, nullptr);
}

}  // namespace
}  // namespace kvn::event_routing
