// The "app.settings." requests of the service role: the payloads' binary form,
// the handlers' registration with the integration mode, their answers, the
// enumeration refusals, requests of other processes, and the client's
// enumeration through the service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/event_routing/enumerate_handlers.h"
#include "framework/event_routing/request.h"
#include "framework/event_routing/request_router.h"
#include "framework/event_routing/typed_handlers.h"
#include "framework/serialization/binary_form.h"
#include "framework/serialization/blob_stream.h"
#include "framework/settings/tests/module_test_support.h"
#include "platform/processes/waitable_process.h"

namespace kvn::settings {
namespace {

using kvn::event_routing::Request;
using kvn::event_routing::RoutingParameters;
using kvn::settings::testing::ModuleTest;
using kvn::settings_lite::Value;

template <typename T>
std::vector<std::uint8_t> Binary(const T& value) {
  kvn::serialization::out_blob_stream out;
  kvn::serialization::Serialize(out, value);
  return out.finish();
}

TEST(SettingsRequestPayloads, BinaryFormsAreTheFieldsInOrder) {
  GetPropertyOrDefaultInt64Output int64;
  int64.value = 1;
  int64.code = 3567;
  EXPECT_EQ(Binary(int64),
            (std::vector<std::uint8_t>{0x01, 0, 0, 0, 0, 0, 0, 0, 0xEF, 0x0D, 0, 0}));
  GetPropertyOrDefaultInput input;
  input.path = L"d:/";
  EXPECT_EQ(Binary(input), (std::vector<std::uint8_t>{3, 0, 0, 0, 'd', 0, ':', 0, '/', 0}));
  GetPropertyOrDefaultBlobOutput blob;
  blob.value = {7, 8};
  blob.code = 3;
  EXPECT_EQ(Binary(blob), (std::vector<std::uint8_t>{2, 0, 0, 0, 7, 8, 3, 0, 0, 0}));
  EnumeratePropertiesOutput list;
  list.value = {L"a"};
  list.code = -1;
  EXPECT_EQ(Binary(list), (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(kvn::serialization::GetTypeName<GetPropertyOrDefaultInput>(),
            "struct kvn::settings::GetPropertyOrDefaultInput");
  EXPECT_EQ(kvn::serialization::GetTypeName<GetPropertyOrDefaultStringVectorOutput>(),
            "struct kvn::settings::GetPropertyOrDefaultStringVectorOutput");
}

class SettingsRequests : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    module->SetIntegrationMode(Mode(13));
  }
  static GetPropertyOrDefaultStringOutput AskString(const std::wstring& path, const RoutingParameters& params = {}) {
    GetPropertyOrDefaultInput input;
    input.path = path;
    return Request<GetPropertyOrDefaultStringOutput, GetPropertyOrDefaultInput>::SendRequest(
        kGetPropertyOrDefaultStringRequest, input, params);
  }
  static EnumeratePropertiesOutput AskEnumeration(const std::wstring& path) {
    EnumeratePropertiesInput input;
    input.path = path;
    return Request<EnumeratePropertiesOutput, EnumeratePropertiesInput>::SendRequest(kEnumeratePropertiesRequest,
                                                                                   input, {});
  }
  static std::vector<std::string> SettingsRequestPaths() {
    std::vector<std::string> paths;
    auto module = std::dynamic_pointer_cast<kvn::event_routing::impl::ThisModule>(
        kvn::event_routing::AcquireEventRoutingModule());
    for (const auto& list : kvn::event_routing::enumerate_handlers::CollectHandlerLists(*module))
      if (list.type == kvn::event_routing::enumerate_handlers::handler_type::request)
        for (const auto& [path, description] : list.handlers)
          if (path.rfind("app.settings.", 0) == 0) paths.push_back(path);
    return paths;
  }
};

TEST_F(SettingsRequests, ReadsAreAnsweredWithTheTypedReadsCodeAndValue) {
  Store(L"mem://m/S/K", Value(L"text"));
  const GetPropertyOrDefaultStringOutput found = AskString(L"mem://m/S/K");
  EXPECT_EQ(found.code, 0);
  EXPECT_EQ(found.value, L"text");

  GetPropertyOrDefaultInput input;
  input.path = L"mem://m/S/Missing";
  const auto missing = Request<GetPropertyOrDefaultInt32Output, GetPropertyOrDefaultInput>::SendRequest(
      kGetPropertyOrDefaultInt32Request, input, {});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.value, 0);

  input.path = L"diziv://settings/Common/LogMaxSize";
  const auto fromDefaults = Request<GetPropertyOrDefaultInt64Output, GetPropertyOrDefaultInput>::SendRequest(
      kGetPropertyOrDefaultInt64Request, input, {});
  EXPECT_EQ(fromDefaults.code, 0);
  EXPECT_EQ(fromDefaults.value, 4096);

  // An invalid path (no store) answers with the error's code.
  input.path = L"mem://";
  const auto invalid = Request<GetPropertyOrDefaultStringVectorOutput, GetPropertyOrDefaultInput>::SendRequest(
      kGetPropertyOrDefaultStringVectorRequest, input, {});
  EXPECT_EQ(invalid.code, 4317);
}

TEST_F(SettingsRequests, SwitchingTheServiceRoleOffAndOnUnregistersAndRegistersTheSixHandlers) {
  const std::vector<std::string> six = {kEnumeratePropertiesRequest,       kGetPropertyOrDefaultBlobRequest,
                                        kGetPropertyOrDefaultInt32Request, kGetPropertyOrDefaultInt64Request,
                                        kGetPropertyOrDefaultStringRequest, kGetPropertyOrDefaultStringVectorRequest};
  EXPECT_EQ(SettingsRequestPaths(), six);
  module->SetIntegrationMode(Mode(10));
  EXPECT_TRUE(SettingsRequestPaths().empty());
  EXPECT_THROW(AskString(L"mem://m/S/K"), kvn::event_routing::request_was_not_processed);
  module->SetIntegrationMode(Mode(13));
  EXPECT_EQ(SettingsRequestPaths(), six);
  // Setting the service role again registers nothing twice.
  module->SetIntegrationMode(Mode(13));
  EXPECT_EQ(SettingsRequestPaths(), six);
  EXPECT_EQ(AskString(L"mem://m/S/K").code, 3);
}

// While the mode switches from the service's 13 to a client's 10, the mode is
// already 10 and the handlers are still registered: a read then asks this
// process's own handlers, which must not ask them again but leave the request
// unprocessed, so that the read falls back to the local stores.
TEST_F(SettingsRequests, HandlersOutsideTheServiceModeLeaveRequestsUnprocessed) {
  Store(L"diziv://settings/Common/X", Value(std::wstring(L"v")));
  ASSERT_TRUE(module->dispatcher.HandlersRegistered());
  module->integrationMode.store(Mode(10));
  EXPECT_THROW(AskString(L"diziv://settings/Common/X"), kvn::event_routing::request_was_not_processed);
  std::wstring value = L"default";
  const std::int32_t code = module->GetPropertyOrDefault(PropertyPath(L"diziv://settings/Common/X"), value);
  module->integrationMode.store(Mode(13));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(value, L"v");
  EXPECT_EQ(AskString(L"diziv://settings/Common/X").value, L"v");
}

TEST_F(SettingsRequests, EnumerationRefusesEmptySectionsAndWildcards) {
  Store(L"mem://m/S/A", Value(1));
  Store(L"mem://m/S/B", Value(2));
  const EnumeratePropertiesOutput listed = AskEnumeration(L"mem://m/S");
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.value.size(), 2u);

  struct Case {
    const wchar_t* path;
    const char* message;
  };
  const Case cases[] = {
      {L"mem://m", "Property section cannot be empty"},
      {L"mem://m/***TaskGUID***", "Property path should have its wildcards already substituted"},
      {L"mem://m/***ProviderINI***", "Property path should have its wildcards already substituted"},
  };
  for (const Case& c : cases) {
    const EnumeratePropertiesOutput refused = AskEnumeration(c.path);
    EXPECT_EQ(refused.code, 87);
    EXPECT_TRUE(refused.value.empty());
    std::vector<PropertyPath> paths;
    try {
      module->dispatcher.Enumerate(PropertyPath(c.path), paths);
      ADD_FAILURE() << "no error";
    } catch (const kvn::exceptions::property_error& e) {
      EXPECT_EQ(e.code(), 87);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A section that only begins with a placeholder is enumerated.
  EXPECT_EQ(AskEnumeration(L"mem://m/***TaskGUID***x").code, 0);
  std::vector<PropertyPath> paths;
  EXPECT_EQ(module->EnumerateProperties(PropertyPath(L"mem://m"), paths), 87);
}

TEST_F(SettingsRequests, OtherProcessesAreAnsweredOnlyForTheProductsStores) {
  Store(L"mem://m/S/K", Value(L"private"));
  RoutingParameters foreign;
  kvn::event_routing::SetRoutingParameter(foreign, "rpc_sender_process",
                                          static_cast<std::int64_t>(GetCurrentProcessId()) + 1);
  EXPECT_THROW(AskString(L"mem://m/S/K", foreign), kvn::event_routing::request_was_not_processed);
  RoutingParameters viaEndpoint;
  kvn::event_routing::SetRoutingParameter(viaEndpoint, "rpc_receiver_endpoint_name", "service");
  EXPECT_THROW(AskString(L"mem://m/S/K", viaEndpoint), kvn::event_routing::request_was_not_processed);
  // The product's own stores are answered.
  const auto product = AskString(L"diziv://settings/Common/QdbUpdate", foreign);
  EXPECT_EQ(product.code, 0);
  EXPECT_EQ(product.value, L"Auto");
  // The own process is always answered.
  RoutingParameters own;
  kvn::event_routing::SetRoutingParameter(own, "rpc_sender_process", static_cast<std::int64_t>(GetCurrentProcessId()));
  EXPECT_EQ(AskString(L"mem://m/S/K", own).value, L"private");
  EXPECT_EQ(AskString(L"mem://m/S/K").value, L"private");
}

TEST_F(SettingsRequests, AClientEnumeratesThroughTheServiceAndFallsBackLocally) {
  Store(L"mem://m/S/Local", Value(1));
  module->SetIntegrationMode(Mode(10));
  std::vector<PropertyPath> paths;
  // Nobody serves the request: the local stores answer.
  EXPECT_EQ(module->dispatcher.Enumerate(PropertyPath(L"mem://m/S"), paths), 0u);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].Text(), L"mem://m/S/Local");

  RoutingParameters seen;
  auto cookie = kvn::event_routing::RegisterRequestHandler(
      kEnumeratePropertiesRequest, 0,
      kvn::event_routing::CustomRequestHandler<EnumeratePropertiesInput, EnumeratePropertiesOutput>(
          [](const EnumeratePropertiesInput& input, EnumeratePropertiesOutput& output) {
            output.value = {input.path + L"/Remote"};
            output.code = 0;
          }),
      "stand-in service");
  paths.clear();
  EXPECT_EQ(module->dispatcher.Enumerate(PropertyPath(L"mem://m/S"), paths), 0u);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].Text(), L"mem://m/S/Remote");
  EXPECT_EQ(paths[0].Type(), StoreType(5));
}

}  // namespace
}  // namespace kvn::settings
