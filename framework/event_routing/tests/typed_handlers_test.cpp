/*
 * Checks the adapters that turn typed functions into event and request handlers. An adapter looks
 * at the holder it is given, reads it as the expected type, from JSON too where that is supported,
 * and calls the function only if this works. Otherwise an event is ignored and a request counts as
 * not processed, so another type on the same path does no harm. Requests also need an answer type
 * registered for the process, which most tests do first. Handlers are called directly where only
 * the adapter matters, and through the router where cookies or exceptions do.
 */
#include "framework/event_routing/typed_handlers.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <string>
#include <tuple>
#include <vector>

#include "framework/serialization/json_conversion_module.h"

namespace kvn::event_routing {
namespace {
struct sum_input {
  std::int32_t a = 0;
  std::int32_t b = 0;
};
struct sum_answer {
  std::int32_t sum = 0;
};
// Can be serialised like the other records, but must stay out of RegisterTypeForProcess in the
// whole program: registration is process-wide, and one test below depends on its absence.
struct never_registered {
  std::int32_t value = 0;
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
template <>
struct kvn::serialization::record_traits<kvn::event_routing::never_registered> {
  static constexpr const char* type_name = "struct kvn::event_routing::never_registered";
  static constexpr auto fields = std::make_tuple(field("value", &kvn::event_routing::never_registered::value));
};

namespace kvn::event_routing {
namespace {

// Puts the text into a holder of std::string. The tests use it for UTF-8 text and as a handy input
// of the wrong type.
std::shared_ptr<kvn::serialization::IDataHolder> narrow(const std::string& text) {
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  *kvn::serialization::MakeDataValue<std::string>(holder) = text;
  return holder;
}

TEST(TypedHandlers, TextHandlersConvertBetweenTextKinds) {
  std::wstring wide_seen = L"(not called)";
  auto wide = WStringEventHandler([&](const std::wstring& text) { wide_seen = text; });
  // C3 BC is the UTF-8 form of U+00FC, so the handler has to decode the bytes and not widen them
  // one by one.
  wide("p", narrow("\xC3\xBC"), {});
  EXPECT_EQ(wide_seen, L"\u00FC");
  wide("p", kvn::serialization::CreateWStringData(L"w"), {});
  EXPECT_EQ(wide_seen, L"w");
  // Back to the marker text, so that a call for the number or for null data, even one with an
  // empty string, would show.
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
  // The extra parentheses keep the commas in the template arguments and braces from splitting the
  // macro's arguments.
  EXPECT_EQ((Request<sum_answer, sum_input>::SendRequest("typed.sum", sum_input{2, 3}, {}).sum), 5);
  MutableDataHolderPtr output, error;
  RoutingParameters quiet;
  SetRoutingParameter(quiet, routing_parameter_names::suppress_not_processed_exception, std::int64_t{1});
  // The handler declines a string, and with the exception suppressed the router returns false. The
  // output must stay null, so no half-made answer is left behind.
  EXPECT_FALSE(RouteRequest("typed.sum", narrow("not a sum"), output, error, quiet));
  EXPECT_EQ(output, nullptr);
}

// Registers the type before making the value, so callers need no setup of their own and may call
// it repeatedly for one type. The check is EXPECT_NE with a separate test for null because
// ASSERT_NE cannot be used in a function that returns a value.
template <typename T>
std::shared_ptr<kvn::serialization::IDataHolder> typed(const T& value) {
  kvn::serialization::RegisterTypeForProcess<T, 1>();
  std::shared_ptr<kvn::serialization::IDataHolder> holder;
  T* target = kvn::serialization::MakeDataValue<T>(holder);
  EXPECT_NE(target, nullptr);
  if (target != nullptr) *target = value;
  return holder;
}

// The holder's type is Json::Value itself; the handlers under test decide whether to convert it to
// their own type.
std::shared_ptr<kvn::serialization::IDataHolder> json(const Json::Value& value) {
  return typed(value);
}

Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// A holder of T that carries only a blob that does not decode (as data from a
// peer can).
template <typename T>
std::shared_ptr<kvn::serialization::IDataHolder> undecodable() {
  // Starting from a properly typed holder makes the decoding fail and not the type check, which is
  // a different path through the handlers.
  auto holder = typed(T{});
  const std::uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0x7F};
  holder->GetData()->SetSerializedData(bytes, 1);
  return holder;
}

// A JSON string is not unwrapped into text, unlike the typed event handlers below, which do read
// their value from JSON.
TEST(TypedHandlers, StringHandlerIgnoresJson) {
  bool called = false;
  auto text = StringEventHandler([&](const std::string&) { called = true; });
  text("p", json(Json::Value("text")), {});
  EXPECT_FALSE(called);
}

struct listener {
  // Can be const although it records the text, because only the vector behind the pointer changes.
  void OnChange(const std::wstring& text) const { seen->push_back(text); }
  std::vector<std::wstring>* seen;
};

TEST(TypedHandlers, MemberFunctionEventHandler) {
  std::vector<std::wstring> seen;
  // Const on purpose, to cover binding a const object to a const member function. It has to
  // outlive the handler, which is given only its address.
  const listener target{&seen};
  // Two adapters are stacked: the inner one binds the object and member function, the outer one
  // converts the data to wide text. Null data stops at the outer one.
  auto handler = WStringEventHandler(EventHandler(&target, &listener::OnChange));
  handler("p", narrow("\xC3\xBC"), {});
  handler("p", nullptr, {});
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"\u00FC"}));
}

// Input of the right type that cannot be decoded must be treated like input of the wrong type: not
// processed, no output and no exception from the decoder. Both ways to build a request handler are
// covered, one with a struct as input and one with a tuple of arguments.
TEST(TypedHandlers, RequestInputThatDoesNotDecodeIsNotProcessed) {
  kvn::serialization::RegisterTypeForProcess<sum_answer, 1>();
  auto cookie = RegisterRequestHandler(
      "typed.sum.blob", 0,
      CustomRequestHandler<sum_input, sum_answer>([](const sum_input& in, sum_answer& out) { out.sum = in.a + in.b; }),
      "sum");
  using pair_input = std::tuple<std::int32_t, std::int32_t>;
  // The answer type of this request is not registered in this test. That does not matter, because
  // refused input never gets as far as creating an answer.
  auto tuple_cookie = RegisterRequestHandler(
      "typed.pair.blob", 0, Request<std::int32_t, std::int32_t, std::int32_t>::RequestHandler([](int a, int b) {
        return a + b;
      }),
      "pair");
  RoutingParameters quiet;
  SetRoutingParameter(quiet, routing_parameter_names::suppress_not_processed_exception, std::int64_t{1});
  MutableDataHolderPtr output, error;
  EXPECT_FALSE(RouteRequest("typed.sum.blob", undecodable<sum_input>(), output, error, quiet));
  EXPECT_EQ(output, nullptr);
  EXPECT_FALSE(RouteRequest("typed.pair.blob", undecodable<pair_input>(), output, error, quiet));
  EXPECT_EQ(output, nullptr);
}

// The same value is accepted in three forms: as the type itself, as JSON in an envelope that names
// the type, and as bare JSON. Anything else must leave the function uncalled.
TEST(TypedHandlers, CustomEventHandlerReadsTypedValueOrItsJson) {
  using names = std::tuple<std::vector<std::wstring>>;
  const std::string type = kvn::serialization::GetTypeName<names>();
  auto module = kvn::serialization::AcquireJsonConversionModule();
  std::vector<std::vector<std::wstring>> calls;
  auto handler = CustomEventHandler<names>([&](const names& value) { calls.push_back(std::get<0>(value)); });
  struct Case {
    const char* name;
    DataHolderPtr data;
    bool called;
  };
  // In the JSON the outer array is the tuple and the inner one its vector, so [["b"]] is one list
  // with one string. [[1]] has the right shape but a number where a string is needed. An envelope
  // naming another type is refused even though its content would fit.
  const Case cases[] = {
      {"typed", typed(names{{L"t"}}), true},
      {"envelope", json(module->MakeEnvelope(type, parse(R"([["\u00fc"]])"))), true},
      {"bare json", json(parse(R"([["b"]])")), true},
      {"envelope of another type", json(module->MakeEnvelope("class std::tuple<>", parse(R"([["x"]])"))), false},
      {"unreadable json", json(parse(R"([[1]])")), false},
      {"no data", nullptr, false},
      {"other type", narrow("x"), false},
      {"typed value that does not decode", undecodable<names>(), false},
  };
  for (const auto& c : cases) {
    // Compares the count before and after, so a case is checked for exactly one call or none,
    // whatever the cases before it did.
    const std::size_t before = calls.size();
    handler("p", c.data, {});
    EXPECT_EQ(calls.size() - before, c.called ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(calls, (std::vector<std::vector<std::wstring>>{{L"t"}, {L"\u00FC"}, {L"b"}}));
}

TEST(TypedHandlers, EventUnpacksItsTuple) {
  std::vector<std::string> calls;
  auto none = Event<>::EventHandler([&] { calls.push_back("none"); });
  // The argument types lose const and reference in the tuple, so data for this handler is a tuple
  // of std::string and std::int32_t.
  auto two = Event<const std::string&, std::int32_t>::EventHandler(
      [&](const std::string& text, std::int32_t n) { calls.push_back(text + std::to_string(n)); });
  none("p", nullptr, {});  // no data reaches no typed handler, not even the empty tuple's
  none("p", typed(std::tuple<>()), {});
  two("p", typed(std::tuple<std::string, std::int32_t>("a", 1)), {});
  // An empty tuple is a different type from the one expected here, so the call is dropped and only
  // "a1" comes from this handler.
  two("p", typed(std::tuple<>()), {});
  EXPECT_EQ(calls, (std::vector<std::string>{"none", "a1"}));
}

struct adder {
  void Add(const sum_input& in, sum_answer& out) { out.sum = in.a + in.b + offset; }
  // Set to 100 in the test, so the answer 2 + 3 + 100 = 105 proves that the function ran on the
  // given object.
  std::int32_t offset = 0;
};

TEST(TypedHandlers, RequestHandlersFromMemberFunctionsAndReleasedCookies) {
  kvn::serialization::RegisterTypeForProcess<sum_input, 1>();
  kvn::serialization::RegisterTypeForProcess<sum_answer, 1>();
  adder target{100};
  auto cookie = RegisterRequestHandler("typed.member", 0,
                                       CustomRequestHandler<sum_input, sum_answer>(&target, &adder::Add), "member");
  EXPECT_EQ((Request<sum_answer, sum_input>::SendRequest("typed.member", sum_input{2, 3}, {}).sum), 105);
  // Releasing the cookie removes the handler. The same request that was just answered now ends in
  // an exception because nobody takes it.
  cookie.reset();
  EXPECT_THROW((Request<sum_answer, sum_input>::SendRequest("typed.member", sum_input{2, 3}, {})),
               request_was_not_processed);
}

// Routes `input` to `handler` directly; the output holder comes back in `output`.
bool ask(const RequestHandlerFunction& handler, const DataHolderPtr& input, MutableDataHolderPtr& output) {
  MutableDataHolderPtr error;
  const bool answered = handler("typed.direct", input, output, error, {});
  // Holds for both answered and declined calls: a typed handler that refuses its input does not
  // report that as an error.
  EXPECT_EQ(error, nullptr);
  return answered;
}

TEST(TypedHandlers, RequestWithoutInputs) {
  using lister = Request<std::vector<std::string>>;
  static_assert(std::is_same_v<lister::input_type, std::tuple<>>);
  // The answer pairs the return value with a tuple of arguments, which is empty here because the
  // request takes none.
  static_assert(std::is_same_v<lister::answer_type, std::pair<std::vector<std::string>, std::tuple<>>>);
  kvn::serialization::RegisterTypeForProcess<lister::answer_type, 1>();
  auto handler = lister::RequestHandler([] { return std::vector<std::string>{"one"}; });
  struct Case {
    const char* name;
    DataHolderPtr input;
    bool answered;
  };
  // A request without arguments still needs an empty tuple as its input. Null data does not stand
  // in for it, and in JSON only the empty array does, not the empty object.
  const Case cases[] = {{"absent", nullptr, false},
                        {"other type", narrow("x"), false},
                        {"json object", json(parse("{}")), false},
                        {"empty tuple", typed(std::tuple<>()), true},
                        {"json []", json(parse("[]")), true}};
  for (const auto& c : cases) {
    // A fresh holder for each case, so an answer from an earlier case cannot be mistaken for one
    // from this call.
    MutableDataHolderPtr output;
    EXPECT_EQ(ask(handler, c.input, output), c.answered) << c.name;
    const auto* answer = kvn::serialization::DataValuePtr<lister::answer_type>(output);
    EXPECT_EQ(answer != nullptr, c.answered) << c.name;
    if (answer != nullptr) { EXPECT_EQ(answer->first, std::vector<std::string>{"one"}); }
  }
}

TEST(TypedHandlers, RequestAnswerCarriesReturnedArguments) {
  using check = Request<bool, const std::string&, const std::string&>;
  // Type names use the MSVC spelling, with class and struct keywords and a space between closing
  // brackets. They are written out in full because the name identifies the type in an envelope, so
  // a changed space would already make a mismatch.
  EXPECT_EQ(kvn::serialization::GetTypeName<check::input_type>(),
            "class std::tuple<class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> "
            ">,class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> > >");
  // Both arguments are taken by const reference and cannot carry anything back, so the type of
  // std::ignore fills their places in the answer.
  EXPECT_EQ(kvn::serialization::GetTypeName<check::answer_type>(),
            "struct std::pair<bool,class std::tuple<struct std::_Ignore const ,struct std::_Ignore const > >");
  kvn::serialization::RegisterTypeForProcess<check::answer_type, 1>();
  auto equal = check::RequestHandler([](const std::string& a, const std::string& b) { return a == b; });
  MutableDataHolderPtr output;
  ASSERT_TRUE(ask(equal, typed(check::input_type("a", "a")), output));
  EXPECT_TRUE(kvn::serialization::DataValuePtr<check::answer_type>(output)->first);

  // An argument taken by non-const reference travels back; void gives the bare tuple.
  using doubler = Request<void, const std::string&, std::int32_t&>;
  // The ignored first argument keeps its slot, so the returned number stays at index 1, its
  // position in the argument list.
  static_assert(std::is_same_v<doubler::answer_type, std::tuple<const std::remove_cv_t<decltype(std::ignore)>,
                                                                std::int32_t>>);
  kvn::serialization::RegisterTypeForProcess<doubler::answer_type, 1>();
  auto twice = doubler::RequestHandler([](const std::string&, std::int32_t& n) { n *= 2; });
  // The output still holds the bool answer from above, so the handler has to replace it with its
  // own type; 21 comes back doubled as 42.
  ASSERT_TRUE(ask(twice, typed(doubler::input_type("x", 21)), output));
  EXPECT_EQ(std::get<1>(*kvn::serialization::DataValuePtr<doubler::answer_type>(output)), 42);
}

// Fixes the order of steps in a request handler: the input is checked first, then the answer is
// created, and only then is the function called.
TEST(TypedHandlers, UnregisteredAnswerFailsOnlyForAcceptedInput) {
  bool called = false;
  auto handler = CustomRequestHandler<std::tuple<>, never_registered>(
      [&](const std::tuple<>&, never_registered&) { called = true; });
  MutableDataHolderPtr output;
  // Declined quietly: the missing registration must not matter for input the handler would not
  // take anyway.
  EXPECT_FALSE(ask(handler, narrow("x"), output));
  try {
    ask(handler, typed(std::tuple<>()), output);
    FAIL() << "no exception";
  } catch (const data_type_not_registered& e) {
    EXPECT_STREQ(e.what(), "Request typed.direct: 'struct kvn::event_routing::never_registered' data type is not "
                           "registered.");
  }
  // Still false after the exception, so the function did not run without a place for its answer.
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kvn::event_routing
