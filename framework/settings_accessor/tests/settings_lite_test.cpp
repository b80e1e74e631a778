// The light settings layer: routing through the alias tables and the three kinds
// of storages, the defaults, the change handlers and the notification switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/exceptions.h"
#include "framework/settings_accessor/ini_accessor.h"
#include "framework/settings_accessor/map_accessor.h"
#include "framework/settings_accessor/settings_lite.h"
#include "framework/settings_accessor/tests/ini_test_support.h"

namespace kvn::settings_lite {
namespace {

using kvn::settings_accessor::AccessorBase;
using kvn::settings_accessor::ChangeType;
using kvn::settings_accessor::MakeMapAccessor;
using kvn::settings_accessor::StoredValue;
using kvn::settings_accessor::testing::error_of;

// Split fills the parts from the text and Compose then rebuilds the path from those parts, so the
// tests compare the composed form of a path and not the text as it was typed.
PropertyPath P(std::wstring_view text) {
  PropertyPath path;
  path.Split(text);
  path.Compose(path.Scheme(), path.Store(), path.Section(), path.Key());
  return path;
}

// The marker keeps a missing value apart from a stored empty text, which would give "" here.
std::wstring text_of(const std::optional<StoredValue>& value) {
  return value ? value->value.ToWString() : L"<none>";
}

// A layer with the rows the store paths enter and a counting "mem" factory.
class SettingsLiteTest : public ::testing::Test {
 protected:
  SettingsLiteTest() {
    lite_.AddSchemeAlias(L"korvanecfg", L"diziv");
    lite_.AddSchemeAlias(L"korvanedef", L"rador");
    lite_.AddStoreAlias(L"diziv", L"korvane5", L"settings");
    // Counting the calls lets a test tell an accessor that was reused from one that was made anew,
    // which the values read could not always show.
    lite_.SetGenericAccessor(L"mem", [this](std::wstring_view location) {
      ++made_;
      locations_.emplace_back(location);
      return MakeMapAccessor();
    });
    // settings_ is declared after lite_, but all members are initialized before the constructor
    // body runs, so the accessor already exists here.
    lite_.GetStorages().AddLocationStorage(L"diziv", L"settings", settings_);
  }

  // Declared first and therefore destroyed last: the factory kept inside still refers to made_ and
  // locations_, which are gone by then, so nothing may call a factory while the layer is torn
  // down.
  SettingsLite lite_;
  std::shared_ptr<AccessorBase> settings_ = MakeMapAccessor();
  int made_ = 0;
  std::vector<std::wstring> locations_;
};

TEST_F(SettingsLiteTest, AliasesAndCaseReachTheSameAccessor) {
  // Written straight into the accessor and not through the layer, so a read through the layer that
  // finds "v" proves that the path was routed to this very accessor.
  settings_->Write(L"Sec", L"Key", StoredValue(settings_lite::Value(L"v")));
  EXPECT_EQ(lite_.MapPath(P(L"korvanecfg://korvane5/Sec/Key")).Text(), L"diziv://settings/Sec/Key");
  // The four spellings use both aliases, no alias, another case in every part, and the scheme
  // alias with the real store name.
  for (const wchar_t* text : {L"korvanecfg://korvane5/Sec/Key", L"diziv://settings/Sec/Key",
                              L"DIZIV://SETTINGS/sec/key", L"korvanecfg://settings/Sec/Key"})
    EXPECT_EQ(text_of(lite_.Read(P(text))), L"v") << to_narrow(text);
  // A store without an alias row keeps its name: a generic "diziv" storage is
  // asked for, and the scheme has no factory.
  EXPECT_EQ(lite_.MapPath(P(L"korvanecfg://other/S/K")).Text(), L"diziv://other/S/K");
  // The message names "diziv" although the caller wrote "korvanecfg": the lookup works on the
  // mapped path.
  EXPECT_EQ(error_of([&] { lite_.Read(P(L"korvanecfg://other/S/K")); }),
            std::make_pair(-1, std::string("no accessor for scheme diziv")));
  EXPECT_EQ(error_of([&] { lite_.Read(P(L"nothere://s/S/K")); }),
            std::make_pair(-1, std::string("no accessor for scheme nothere")));
}

TEST_F(SettingsLiteTest, DefaultsAnswerWhatTheStoreLacks) {
  // The default is set under the path that path_mapper returns, and the read below finds it with
  // the store, section and key in another case.
  lite_.SetDefault(lite_.path_mapper(P(L"korvanecfg://korvane5/S/OnlyDefault")), StoredValue(settings_lite::Value(L"d"), 1));
  // The attribute tells the two sources apart in this test: the defaults carry 1, while the value
  // written to the store is left with 0.
  lite_.SetDefault(P(L"diziv://settings/S/Both"), StoredValue(settings_lite::Value(L"d"), 1));
  settings_->Write(L"S", L"Both", StoredValue(settings_lite::Value(L"stored")));
  const auto only_default = lite_.Read(P(L"diziv://SETTINGS/s/onlydefault"));
  ASSERT_TRUE(only_default.has_value());
  EXPECT_EQ(only_default->value.ToWString(), L"d");
  EXPECT_EQ(only_default->attribute, 1);
  // The stored value wins as a whole. Its attribute 0 comes back too, so nothing of the default is
  // mixed into it.
  const auto both = lite_.Read(P(L"diziv://settings/S/Both"));
  EXPECT_EQ(text_of(both), L"stored");
  EXPECT_EQ(both->attribute, 0);
  EXPECT_FALSE(lite_.Read(P(L"diziv://settings/S/Neither")).has_value());
  EXPECT_TRUE(lite_.EraseDefault(P(L"diziv://settings/S/OnlyDefault")));
  // With the default erased, the store still lacks the key, so the same path that gave "d" now
  // gives no value.
  EXPECT_FALSE(lite_.Read(P(L"diziv://settings/S/OnlyDefault")).has_value());
}

TEST_F(SettingsLiteTest, GenericStoragesAreMadeOncePerLocationAndShadowedByLocationStorages) {
  // The first access to location "a" runs the factory. The read that follows, in capitals, must
  // find the same accessor, so the count stays at 1.
  lite_.Write(P(L"mem://a/S/K"), StoredValue(settings_lite::Value(L"generic")));
  EXPECT_EQ(text_of(lite_.Read(P(L"MEM://A/S/K"))), L"generic");
  EXPECT_EQ(made_, 1);
  auto shadow = MakeMapAccessor();
  lite_.GetStorages().AddLocationStorage(L"mem", L"a", shadow);
  // The location storage is asked first and is empty. A key it lacks is not looked up in the
  // generic storage behind it, which still holds "generic".
  EXPECT_EQ(text_of(lite_.Read(P(L"mem://a/S/K"))), L"<none>");
  lite_.GetStorages().RemoveLocationStorage(L"mem", L"a");
  // Removing a location that was not added is accepted without an error and leaves the others
  // alone.
  lite_.GetStorages().RemoveLocationStorage(L"mem", L"never");
  EXPECT_EQ(text_of(lite_.Read(P(L"mem://a/S/K"))), L"generic");
  EXPECT_EQ(made_, 1);

  // A new factory drops the generic storages: the next access makes a fresh one.
  lite_.SetGenericAccessor(L"mem", [this](std::wstring_view) {
    ++made_;
    return MakeMapAccessor();
  });
  // The value "generic" went with the dropped accessor. The count of 2 is one call of the first
  // factory and one of the second.
  EXPECT_EQ(text_of(lite_.Read(P(L"mem://a/S/K"))), L"<none>");
  EXPECT_EQ(made_, 2);
}

// A null result is reported as an error and not remembered, so two reads call the factory twice.
TEST_F(SettingsLiteTest, AFactoryThatGivesNothingIsAskedAgain) {
  int asked = 0;
  lite_.SetGenericAccessor(L"rador", [&](std::wstring_view) -> std::shared_ptr<AccessorBase> {
    ++asked;
    return nullptr;
  });
  for (int i = 0; i < 2; ++i) {
    try {
      lite_.Read(P(L"rador://x/S/K"));
      // Reached only if Read returns. Without this line a missing exception would let the test
      // pass.
      ADD_FAILURE() << "no error";
    } catch (const kvn::exceptions::property_error& e) {
      EXPECT_EQ(e.code(), -1);
      EXPECT_STREQ(e.what(), "could not create accessor");
    }
  }
  EXPECT_EQ(asked, 2);
}

TEST_F(SettingsLiteTest, DeleteAndEnumerateUseTheCallersNames) {
  for (const wchar_t* key : {L"a", L"b"}) settings_->Write(L"S", key, StoredValue(settings_lite::Value(L"1")));
  settings_->Write(L"T", L"c", StoredValue(settings_lite::Value(L"1")));
  std::vector<std::wstring> texts;
  for (const auto& path : lite_.Enumerate(P(L"korvanecfg://korvane5/S"))) texts.push_back(path.Text());
  // Sorted because the test makes no claim about the order in which an accessor lists its keys.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"korvanecfg://korvane5/S/a", L"korvanecfg://korvane5/S/b"}));
  // With an empty section the key is dropped by composition.
  settings_->Write(L"", L"top", StoredValue(settings_lite::Value(L"1")));
  // A path without a section lists the empty section, not the whole store: "a", "b" and "c" do not
  // show up, and the single result stands for "top".
  const auto top = lite_.Enumerate(P(L"diziv://settings"));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].Text(), L"diziv://settings");

  // With a key in the path just that key goes. Without one, as in the next Delete, the whole
  // section goes, and "S" keeps its "b".
  lite_.Delete(P(L"diziv://settings/S/a"));
  EXPECT_EQ(settings_->Enumerate(L"S"), std::vector<std::wstring>{L"b"});
  lite_.Delete(P(L"diziv://settings/T"));
  EXPECT_TRUE(settings_->Enumerate(L"T").empty());
  EXPECT_EQ(settings_->Enumerate(L"S"), std::vector<std::wstring>{L"b"});
}

TEST_F(SettingsLiteTest, ChangesReachTheMatchingHandlersUnderTheRegisteredNames) {
  struct Case {
    const wchar_t* filter;
    bool reached;
  };
  // An empty filter matches everything. Otherwise each part given must match, without regard to
  // case: "Sec" admits the key "Key", while the filter with the key "Other" does not.
  const Case cases[] = {{L"", true},
                        {L"diziv://settings", true},
                        {L"DIZIV://Settings/Sec", true},
                        {L"diziv://settings/Sec/Other", false},
                        {L"rador://", false},
                        {L"rador://settings", false}};
  std::vector<std::vector<std::wstring>> seen(std::size(cases));
  std::vector<SettingsLite::HandlerHandle> handles;
  // Each handler writes to its own slot, so i is captured by value. seen has its full size before
  // the loop and does not grow, which keeps the slots in place. The handles must be stored,
  // because releasing one ends its registration.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    handles.push_back(lite_.AddChangeHandler(
        [&seen, i](ChangeType, const PropertyPath& path, const settings_lite::Value&) { seen[i].push_back(path.Text()); },
        P(cases[i].filter)));
  lite_.Write(P(L"korvanecfg://korvane5/Sec/Key"), StoredValue(settings_lite::Value(L"v")));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].reached) {
      EXPECT_EQ(seen[i], std::vector<std::wstring>{L"diziv://settings/Sec/Key"}) << to_narrow(cases[i].filter);
    } else {
      EXPECT_TRUE(seen[i].empty()) << to_narrow(cases[i].filter);
    }
  }
  // A key in the empty section arrives as the path of scheme and store.
  settings_->Write(L"", L"k", StoredValue(settings_lite::Value(L"v")));
  EXPECT_EQ(seen[0].back(), L"diziv://settings");
  // A released handle hears nothing more.
  handles[0].reset();
  lite_.Write(P(L"diziv://settings/Sec/Key"), StoredValue(settings_lite::Value(L"w")));
  // Handler 0 heard the first write and the one to the empty section before its release. Handler 1
  // heard these two and the last write, which makes three.
  EXPECT_EQ(seen[0].size(), 2u);
  EXPECT_EQ(seen[1].size(), 3u);
}

TEST_F(SettingsLiteTest, ClearedSwitchesStopExistingAndLaterAccessors) {
  auto generic = lite_.GetStorages().GetAccessor(L"mem", L"early");
  ASSERT_NE(generic, nullptr);
  // The flag is what accessors made later start from, as the "later" one shows. Accessors that
  // exist already are reached by StopNotifications, both the generic one and the location storage.
  lite_.GetStorages().WriteNotificationsEnabled = false;
  lite_.GetStorages().StopNotifications(1);
  EXPECT_FALSE(generic->WriteNotificationsEnabled());
  EXPECT_FALSE(settings_->WriteNotificationsEnabled());
  EXPECT_TRUE(settings_->ExternalWatchEnabled());
  auto later = lite_.GetStorages().GetAccessor(L"mem", L"later");
  EXPECT_FALSE(later->WriteNotificationsEnabled());
  EXPECT_TRUE(later->ExternalWatchEnabled());
  lite_.GetStorages().ExternalWatchEnabled = false;
  auto location = MakeMapAccessor();
  // An accessor that was built elsewhere takes over both cleared switches when it is added as a
  // location storage.
  lite_.GetStorages().AddLocationStorage(L"mem", L"loc", location);
  EXPECT_FALSE(location->ExternalWatchEnabled());
  EXPECT_FALSE(location->WriteNotificationsEnabled());
}

TEST_F(SettingsLiteTest, IniAccessorsForFilesAreMadeOncePerPath) {
  auto first = lite_.GetIniAccessorForFile(L"C:\\cfg\\object.ini");
  auto second = lite_.GetIniAccessorForFile(L"c:\\CFG\\Object.ini");
  // Comparing the pointers shows that the path is matched without case and that the second call
  // made no new accessor.
  EXPECT_EQ(first, second);
  EXPECT_NE(std::dynamic_pointer_cast<kvn::settings_accessor::IniAccessor>(first), nullptr);
  EXPECT_EQ(first->AccessFlags(), 3);
}

TEST_F(SettingsLiteTest, AnAccessorThatOutlivesTheLayerReportsIntoNothing) {
  auto survivor = MakeMapAccessor();
  {
    SettingsLite lite;
    lite.GetStorages().AddLocationStorage(L"mem", L"s", survivor);
    // The handle is declared after the layer, so it is released first when the scope ends, while
    // the layer still exists.
    auto handle = lite.AddChangeHandler([](ChangeType, const PropertyPath&, const settings_lite::Value&) {}, P(L""));
  }
  // There is nothing to expect from the outcome: the test passes if the write returns without
  // reaching into the destroyed layer.
  survivor->Write(L"S", L"K", StoredValue(settings_lite::Value(L"v")));
}

// A delivery that took an accessor's callback just before the layer ended calls
// it afterwards: the call must find the layer gone and do nothing.
TEST_F(SettingsLiteTest, ADeliveryHoldingTheCallbackOfAnEndedLayerDoesNothing) {
  struct holding_accessor : kvn::settings_accessor::MapAccessor {
    void SetChangeCallback(const kvn::settings_accessor::ChangeCallback& callback) override {
      MapAccessor::SetChangeCallback(callback);
      // An empty callback is passed on to the base but not kept, so the last real one survives
      // here even if the layer clears it when it ends.
      if (callback) held = callback;
    }
    kvn::settings_accessor::ChangeCallback held;
  };
  auto survivor = std::make_shared<holding_accessor>();
  int reached = 0;
  {
    auto lite = std::make_unique<SettingsLite>();
    lite->GetStorages().AddLocationStorage(L"mem", L"s", survivor);
    auto handle = lite->AddChangeHandler(
        [&reached](ChangeType, const PropertyPath&, const settings_lite::Value&) { ++reached; }, P(L""));
    ASSERT_TRUE(survivor->held);
    // The call while the layer lives proves that the kept callback does lead to the handler.
    // Without it, an unchanged count at the end would mean nothing.
    survivor->held(ChangeType::Added, L"S", L"K", settings_lite::Value(L"v"));
    ASSERT_EQ(reached, 1);
  }
  survivor->held(ChangeType::Added, L"S", L"K", settings_lite::Value(L"w"));
  EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace kvn::settings_lite
