/*
 * Tests the binary serialization module from its acquisition to its unload: creating data by type
 * name, numbering and releasing registrations, checking interface versions and leaving the
 * process. Most tests work on the module that AcquireBinSerializationModule returns, so a
 * registration made in one is visible there for as long as its cookie lives. Tests that register a
 * type for the whole process, or check something that happens once, run in a process of their own.
 * Process end and unload are played out by two child entry points, which report to their parent
 * test through an exit code or lines of text.
 */
#include "framework/serialization/bin_serialization_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "framework/core/at_exit_actions.h"
#include "framework/serialization/data_access.h"
#include "framework/serialization/impl/bin_serialization_module_impl.h"
#include "framework/serialization/type_registration.h"
#include "testing/child_process.h"

namespace kvn::serialization {
namespace {

using namespace std::chrono_literals;

// The custom type that the release, exit and unload tests register. One test expects its name to
// be unknown again after the cookie is released, which holds only while nothing in the same
// process has registered it for good.
struct registration_probe {
  std::int32_t value = 0;
};
struct once_probe {};

}  // namespace

// The specialisation has to stand outside the unnamed namespace and before the first use of the
// type's traits, which is why that namespace is closed and reopened around it.
template <>
struct record_traits<registration_probe> {
  static constexpr const char* type_name = "struct kvn::serialization::registration_probe";
  static constexpr auto fields = std::make_tuple(field("value", &registration_probe::value));
};

namespace {

// The two creators ignore the requested name and make different kinds, so the type name of the
// result tells which registration was used.
std::shared_ptr<IData> make_bool(const std::string&) { return std::make_shared<PodData<bool>>(); }
std::shared_ptr<IData> make_char(const std::string&) { return std::make_shared<PodData<char>>(); }

// An empty holder becomes "<empty>", so a failed creation shows up as a text mismatch instead of a
// null dereference.
std::string type_of(const std::shared_ptr<IDataHolder>& holder) {
  return holder ? holder->GetData()->GetTypeName() : "<empty>";
}

TEST(BinSerializationModule, CreatesTheBuiltInKindsByName) {
  auto module = AcquireBinSerializationModule();
  EXPECT_EQ(module->GetLongevity(), 201006u);
  EXPECT_EQ(module->GetInterfaceVersion(), 2);
  auto holder = module->CreateData("int32");
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->GetData()->GetTypeName(), "int32");
  EXPECT_EQ(dynamic_cast<ConcreteData<std::int32_t>*>(holder->GetData())->state(), 0u);
  // An unknown name gives an empty holder, not an exception.
  EXPECT_EQ(module->CreateData("never registered"), nullptr);
  EXPECT_EQ(type_of(module->CreateData("long double")), "long double");
  EXPECT_EQ(type_of(module->CreateData("struct kvn::serialization::unknown_data")),
            "struct kvn::serialization::unknown_data");
}

TEST(BinSerializationModule, BuiltInKindsGetTheFirstIds) {
  // Built directly instead of acquired: ids count the registrations made so far, so the test needs
  // a module that no other test has registered with.
  auto module = std::make_shared<impl::BinSerializationModule>();
  const char* names[] = {"binary", "json",   "string", "wstring", "bool",   "char",  "int8",  "int16",
                         "int32",  "int64",  "uint8",  "uint16",  "uint32", "uint64", "float", "double",
                         "long double", "struct kvn::serialization::unknown_data"};
  // Ids start at 1: "binary" has 1 and the last name has 18. Comparing with a one-element list
  // also shows that no built-in name is registered twice.
  for (std::uint32_t i = 0; i < 18; ++i)
    EXPECT_EQ(module->creator_map().Ids(names[i]), std::vector<std::uint32_t>{i + 1}) << names[i];
  auto cookie = module->RegisterCreator("next", make_bool);
  EXPECT_EQ(module->creator_map().Ids("next"), std::vector<std::uint32_t>{19});
  // A cookie released after its module is gone does nothing.
  module.reset();
  cookie.reset();
}

TEST(BinSerializationModule, TheEarliestRegistrationStillPresentIsUsed) {
  auto module = AcquireBinSerializationModule();
  // Both registrations stand side by side under one name. Releasing the first uncovers the second,
  // and once both are gone the name is unknown but can be registered again.
  auto first = module->RegisterCreator("probe.two", make_bool);
  auto second = module->RegisterCreator("probe.two", make_char);
  EXPECT_EQ(type_of(module->CreateData("probe.two")), "bool");
  first.reset();
  EXPECT_EQ(type_of(module->CreateData("probe.two")), "char");
  second.reset();
  EXPECT_EQ(module->CreateData("probe.two"), nullptr);
  auto third = module->RegisterCreator("probe.two", make_bool);
  EXPECT_EQ(type_of(module->CreateData("probe.two")), "bool");

  // A creator that returns null leads to an empty holder, the same result as for an unknown name.
  auto empty = module->RegisterCreator("probe.nothing", [](const std::string&) { return std::shared_ptr<IData>(); });
  EXPECT_EQ(module->CreateData("probe.nothing"), nullptr);
  auto throwing = module->RegisterCreator("probe.throws", [](const std::string&) -> std::shared_ptr<IData> {
    throw kvn::exceptions::error("creator failed");
  });
  // An exception from the creator reaches the caller of CreateData and is not turned into an empty
  // holder.
  EXPECT_THROW(module->CreateData("probe.throws"), kvn::exceptions::error);
}

TEST(BinSerializationModule, ReleasingWaitsForTheHoldersMadeThroughTheRegistration) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  auto module = AcquireBinSerializationModule();
  auto cookie = RegisterCustomData<SerializableData<registration_probe>>();
  auto holder = module->CreateData(GetTypeName<registration_probe>());
  ASSERT_NE(holder, nullptr);
  // The release blocks while the holder lives, so it runs on another thread and this one stays
  // free to drop the holder.
  auto release = std::async(std::launch::async, [&] { cookie.reset(); });
  EXPECT_EQ(release.wait_for(200ms), std::future_status::timeout);
  // The holder is moved into the thread and dropped there, so the release must also notice a
  // holder that ends on a thread other than its creator's. After the join it is certainly gone.
  std::thread([h = std::move(holder)]() mutable { h.reset(); }).join();
  EXPECT_EQ(release.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(module->CreateData(GetTypeName<registration_probe>()), nullptr);

  // Without a holder the release returns at once.
  auto again = RegisterCustomData<SerializableData<registration_probe>>();
  const auto start = std::chrono::steady_clock::now();
  again.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(BinSerializationModule, ReleasingGivesUpOnAHolderThatOutlivesTheWaitLimit) {
  const auto limit = impl::CreatorReleaseWaitLimit();
  // The limit is shared state, so the old value is saved first and put back as soon as the outcome
  // is known.
  impl::SetCreatorReleaseWaitLimit(300);
  auto cookie = RegisterCustomData<SerializableData<registration_probe>>();
  auto leaked = AcquireBinSerializationModule()->CreateData(GetTypeName<registration_probe>());
  auto release = std::async(std::launch::async, [&] { cookie.reset(); });
  // The outcome is stored and checked later: the future's destructor waits for the release, so the
  // holder has to be dropped before the test can leave.
  const bool returned = release.wait_for(10s) == std::future_status::ready;
  impl::SetCreatorReleaseWaitLimit(limit);
  EXPECT_TRUE(returned) << "the release waited without limit for a held object";
  leaked.reset();
  if (!returned) release.wait();
}

TEST(BinSerializationModule, HoldersFromADataObjectPinItsModule) {
  auto data = std::make_shared<IntegerData<std::int8_t>>();
  // Any address inside this binary serves as the module handle here; the test takes that of one of
  // its own functions.
  auto holder = AcquireBinSerializationModule()->CreateData(data, reinterpret_cast<HINSTANCE>(&make_bool));
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->GetData(), data.get());
  // After data.reset() the holder is the last owner. The weak pointer expiring with it shows that
  // the holder shares ownership and that nothing else keeps the object.
  std::weak_ptr<IData> watched = data;
  data.reset();
  holder.reset();
  EXPECT_TRUE(watched.expired());
}

// A module answering another interface version.
class version_three_module final : public IBinSerializationModule {
 public:
  int GetInterfaceVersion() const noexcept override { return 3; }
  std::uint32_t GetLongevity() const override { return 0; }
  // The remaining overrides only make the class concrete; the test looks at nothing but the
  // version.
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterCreator(const std::string&, data_creator) override {
    return nullptr;
  }
  std::shared_ptr<IDataHolder> CreateData(const std::string&) override { return nullptr; }
  std::shared_ptr<IDataHolder> CreateData(std::shared_ptr<IData>, HINSTANCE) override { return nullptr; }
};

// A JSON module answering the binary module's version.
class version_two_json_module final : public IJsonConversionModule {
 public:
  int GetInterfaceVersion() const noexcept override { return 2; }
  std::shared_ptr<kvn::tasklib::keep_registered> RegisterConverter(const std::string&, to_json_function,
                                                                   from_json_function) override {
    return nullptr;
  }
  Json::Value ToJson(const std::shared_ptr<const IDataHolder>&) override { return {}; }
  std::shared_ptr<IDataHolder> FromJson(const Json::Value&, bool) override { return nullptr; }
  Json::Value MakeEnvelope(const std::string&, Json::Value) override { return {}; }
  bool ReadEnvelope(const Json::Value&, std::string&, Json::Value&, bool) override { return false; }
};

TEST(BinSerializationModule, AnotherInterfaceVersionFailsTheCheck) {
  version_three_module wrong;
  EXPECT_THROW(detail::bin_ser::CheckModuleVersion(wrong), kvn::WrongIfcVersion);
  EXPECT_NO_THROW(detail::bin_ser::CheckModuleVersion(*AcquireBinSerializationModule()));
  // Version 2 is right for the binary module but not for the JSON module, so each check must
  // compare with its own interface's number.
  version_two_json_module wrong_json;
  EXPECT_THROW(detail::json_conv::CheckModuleVersion(wrong_json), kvn::WrongIfcVersion);
  EXPECT_NO_THROW(detail::json_conv::CheckModuleVersion(*AcquireJsonConversionModule()));
  // The type registrations live one step longer than the module.
  EXPECT_EQ(detail::bin_ser::CreateBinSerializationModule()->GetLongevity() + 1, 201007u);
}

TEST(BinSerializationModule, ConcurrentFirstRegistrationsOfATypeRunOnce) {
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
  constexpr int threads = 8;
  std::atomic<int> runs{0};
  // The latch lets the eight threads go together, so that their first registrations really
  // compete.
  std::latch start(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&] {
      start.arrive_and_wait();
      detail::register_once<once_probe>([&] {
        ++runs;
        // The sleep keeps the first caller inside the action while the others arrive, so they meet
        // a registration still in progress.
        std::this_thread::sleep_for(100ms);
      });
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(runs.load(), 1);

  // The repeated call must do no harm. No cookie is kept, yet the type can still be created
  // afterwards.
  RegisterTypeForProcess<registration_probe, 1>();
  RegisterTypeForProcess<registration_probe, 1>();
  EXPECT_NE(AcquireBinSerializationModule()->CreateData(GetTypeName<registration_probe>()), nullptr);
}

// Leaves a holder of a built-in kind alive until the process ends.
KVN_TEST_CHILD(exit_with_live_holder) {
  // The pointers are never deleted, so no static destructor drops the holders and they are still
  // alive during process exit.
  static auto* kept = new std::shared_ptr<IDataHolder>(AcquireBinSerializationModule()->CreateData("int32"));
  static auto* kept_custom = new std::shared_ptr<IDataHolder>();
  RegisterTypeForProcess<registration_probe, 0>();
  *kept_custom = AcquireBinSerializationModule()->CreateData(GetTypeName<registration_probe>());
  // Exit code 1 means that a holder was not created, which the parent can tell apart from a hang.
  return *kept && *kept_custom ? 0 : 1;
}

TEST(BinSerializationModule, ProcessExitDoesNotWaitForLiveHolders) {
  auto child = kvn::testing::child_process::start("exit_with_live_holder");
  const auto code = child.wait_for(90s);
  // The child is killed before the assertion, which leaves the test at once and would otherwise
  // leave a hung process behind.
  if (!code) child.kill(9);
  ASSERT_TRUE(code.has_value()) << "the process hung at exit";
  EXPECT_EQ(*code, 0);
}

// Runs the exit actions of the modules, then acquires the module again.
KVN_TEST_CHILD(acquire_after_unload) {
  RegisterTypeForProcess<registration_probe, 1>();
  AcquireBinSerializationModule();
  // Runs the exit actions while the process carries on. The argument lies below the module's
  // longevity of 201006, and the parent expects both modules to be gone afterwards.
  kvn::lifetime::impl::at_exit_actions::run(201000);
  try {
    AcquireBinSerializationModule();
    // Either outcome sends one line, so the parent reads exactly two, first for the binary module
    // and then for the JSON module.
    kvn::testing::child_say("acquired");
  } catch (const kvn::exceptions::error& e) {
    kvn::testing::child_say(e.what());
  }
  try {
    AcquireJsonConversionModule();
    kvn::testing::child_say("acquired");
  } catch (const kvn::exceptions::error& e) {
    kvn::testing::child_say(e.what());
  }
  return 0;
}

TEST(BinSerializationModule, AcquiringAfterTheModuleIsGoneNamesIt) {
  auto child = kvn::testing::child_process::start("acquire_after_unload");
  EXPECT_EQ(child.read_line(90s).value_or("<nothing>"), "Binary Serialization Module already unloaded.");
  EXPECT_EQ(child.read_line(90s).value_or("<nothing>"), "JSON Conversion Module already unloaded.");
  const auto code = child.wait_for(90s);
  if (!code) child.kill(9);
  EXPECT_EQ(code.value_or(-1), 0);
}

}  // namespace
}  // namespace kvn::serialization
