// The registry accessor: registry types of the values written and read, access
// flags, change records of its own operations, write failures, and the change
// detection that reports what others change in its key.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/log/log.h"
#include "framework/settings_accessor/registry_accessor.h"
#include "framework/settings_accessor/registry_accessor_change_detection.h"
#include "framework/settings_accessor/tests/ini_test_support.h"
#include "framework/system/registry.h"
#include "framework/system/registry_value_change_detection.h"
#include "platform/base/utf16.h"
#include "testing/child_process.h"

namespace kvn::settings_accessor {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using settings_lite::Value;

const std::wstring kStoreKey = L"SOFTWARE\\kvn_regacc_test";

registry::key_vessel at(const std::wstring& below = {}) {
  return registry::key_vessel(HKEY_CURRENT_USER, below.empty() ? kStoreKey : kStoreKey + L"\\" + below, KEY_WOW64_64KEY);
}

void write_raw(const std::wstring& below, const wchar_t* name, const void* data, DWORD size, DWORD type) {
  registry::set_value(at(below), name, data, size, type);
}

void write_outside(const std::wstring& below, const wchar_t* name, const std::wstring& text) {
  write_raw(below, name, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)), REG_SZ);
}

registry::raw_bytes read_raw(const std::wstring& below, const wchar_t* name) {
  const registry::key_handle key = registry::open_key(at(below), KEY_QUERY_VALUE);
  return registry::query_raw_value<registry::raw_bytes>(key.get(), name);
}

int error_code_of(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const exceptions::error& e) {
    return e.code();
  }
  return 0;
}

class RegistryAccessorTest : public ::testing::Test {
 protected:
  void SetUp() override { registry::delete_key(at(), true); }
  void TearDown() override { registry::delete_key(at(), true); }

  // An accessor whose own changes are reported, without the watch of others'.
  std::unique_ptr<RegistryAccessor> make_unwatched(std::int32_t flags = 3) {
    auto accessor = std::make_unique<RegistryAccessor>(HKEY_CURRENT_USER, kStoreKey, flags);
    accessor->SetChangeCallback(records.callback());
    accessor->StopExternalWatch();
    return accessor;
  }

  recorder records;
};

TEST_F(RegistryAccessorTest, WritesEachAlternativeWithItsRegistryTypeAndReadsItBack) {
  auto accessor = make_unwatched();
  struct row {
    const char* what;
    Value written;
    DWORD type;
    std::vector<std::uint8_t> stored;  // in-process form; text as WCHAR units
    Value read;
  };
  const auto wide_bytes = [](std::wstring_view units) {
    std::vector<std::uint8_t> out(units.size() * sizeof(WCHAR));
    std::memcpy(out.data(), units.data(), out.size());
    return out;
  };
  const std::vector<row> rows = {
      {"bool", Value(true), REG_DWORD, {1, 0, 0, 0}, Value(std::uint32_t{1})},
      {"int32", Value(std::int32_t{-2}), REG_DWORD, {0xFE, 0xFF, 0xFF, 0xFF}, Value(std::uint32_t{0xFFFFFFFE})},
      {"int64", Value(std::int64_t{1} << 40), REG_QWORD, {0, 0, 0, 0, 0, 1, 0, 0}, Value(std::uint64_t{1} << 40)},
      {"uint32", Value(std::uint32_t{7}), REG_DWORD, {7, 0, 0, 0}, Value(std::uint32_t{7})},
      {"uint64", Value(std::uint64_t{9}), REG_QWORD, {9, 0, 0, 0, 0, 0, 0, 0}, Value(std::uint64_t{9})},
      {"wide", Value(L"abc"), REG_SZ, wide_bytes(std::wstring_view(L"abc", 4)), Value(L"abc")},
      {"empty list", Value(std::vector<std::wstring>{}), REG_MULTI_SZ, {}, Value(std::vector<std::wstring>{})},
      {"list", Value(std::vector<std::wstring>{L"a", L"b"}), REG_MULTI_SZ,
       wide_bytes(std::wstring_view(L"a\0b\0", 5)), Value(std::vector<std::wstring>{L"a", L"b"})},
      {"bytes", Value(std::vector<std::uint8_t>{1, 2, 3}), REG_BINARY, {1, 2, 3}, Value(std::vector<std::uint8_t>{1, 2, 3})},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::wstring name = to_wide(r.what);
    accessor->Write(L"a/b", name, StoredValue(r.written));
    const registry::raw_bytes raw = read_raw(L"a\\b", name.c_str());
    EXPECT_EQ(raw.type, r.type);
    EXPECT_EQ(raw.data, r.stored);
    const std::optional<StoredValue> back = accessor->Read(L"a/b", name);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value.Index(), r.read.Index());
    EXPECT_TRUE(back->value == r.read);
    EXPECT_EQ(back->attribute, 0);
    // The hash the change detection keeps for the value is the one of what the
    // registry stores.
    const registry::raw_value_view view{raw.type, raw.data.data(), raw.data.size()};
    EXPECT_EQ(registry_value_hash(r.written), registry::hash_value_data(view));
  }
  EXPECT_EQ(registry_value_hash(Value("text")), registry_value_hash(Value(L"text")));
  EXPECT_TRUE(registry::key_exists(at(L"a\\b")));

  // Refused values write nothing.
  EXPECT_EQ(error_code_of([&] { accessor->Write(L"s", L"empty", StoredValue()); }), 50);
  EXPECT_EQ(error_code_of([&] { accessor->Write(L"s", L"narrow", StoredValue(Value("x"))); }), 50);
  EXPECT_EQ(error_code_of([&] { registry_value_hash(Value()); }), 50);
  EXPECT_FALSE(registry::key_exists(at(L"s")));
}

TEST_F(RegistryAccessorTest, ReadsMissingAsNothingAndRefusesUnlistedTypes) {
  auto accessor = make_unwatched();
  EXPECT_FALSE(accessor->Read(L"", L"v").has_value());  // the key itself is missing
  EXPECT_TRUE(accessor->Enumerate(L"").empty());

  const std::wstring padded(L"abc\0\0", 6);
  write_raw(L"s", L"padded", padded.data(), static_cast<DWORD>(padded.size() * sizeof(WCHAR)), REG_SZ);
  const std::wstring expand = L"%TEMP%";
  write_raw(L"s", L"expand", expand.c_str(), static_cast<DWORD>((expand.size() + 1) * sizeof(WCHAR)), REG_EXPAND_SZ);
  registry::close_key(registry::create_key(*at(L"s\\sub").path()));

  EXPECT_TRUE(accessor->Read(L"s", L"padded")->value == Value(L"abc"));
  EXPECT_EQ(std::get<std::wstring>(accessor->Read(L"s", L"padded")->value.Get()), L"abc");
  EXPECT_EQ(error_code_of([&] { accessor->Read(L"s", L"expand"); }), 50);
  EXPECT_FALSE(accessor->Read(L"s", L"missing").has_value());
  EXPECT_FALSE(accessor->Read(L"missing", L"v").has_value());

  std::vector<std::wstring> names = accessor->Enumerate(L"s");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"expand", L"padded"}));
  EXPECT_TRUE(accessor->Enumerate(L"missing").empty());

  // A key deleted under the open handles is opened (and created) again.
  accessor->Write(L"", L"v", StoredValue(Value(std::uint32_t{1})));
  registry::delete_key(at(), false);
  EXPECT_FALSE(accessor->Read(L"", L"v").has_value());
  accessor->Write(L"", L"v", StoredValue(Value(std::uint32_t{2})));
  EXPECT_TRUE(accessor->Read(L"", L"v")->value == Value(std::uint32_t{2}));
}

TEST_F(RegistryAccessorTest, OwnChangesAreReportedOnlyWhenTheyChangeSomething) {
  auto accessor = make_unwatched();
  accessor->Write(L"s", L"v", StoredValue(Value(std::int32_t{1})));
  accessor->Write(L"s", L"v", StoredValue(Value(std::int32_t{1})));  // the same data
  accessor->Write(L"s", L"v", StoredValue(Value(std::int32_t{2})));
  accessor->DeleteValue(L"s", L"missing");
  accessor->DeleteValue(L"gone", L"missing");
  accessor->DeleteValue(L"s", L"v");
  EXPECT_EQ(records.take(), (std::vector<record>{
                                {ChangeType::Added, L"s", L"v", L"1"},
                                {ChangeType::Modified, L"s", L"v", L"2"},
                                {ChangeType::Removed, L"s", L"missing", L"<empty>"},
                                {ChangeType::Removed, L"gone", L"missing", L"<empty>"},
                                {ChangeType::Removed, L"s", L"v", L"<empty>"},
                            }));

  accessor->Write(L"d", L"x", StoredValue(Value(L"1")));
  accessor->Write(L"d", L"y", StoredValue(Value(L"2")));
  accessor->Write(L"d/sub", L"z", StoredValue(Value(L"3")));
  records.take();
  accessor->DeleteSection(L"d");
  std::vector<record> removed = records.take();
  std::sort(removed.begin(), removed.begin() + std::min<std::size_t>(2, removed.size()),
            [](const record& a, const record& b) { return a.key < b.key; });
  EXPECT_EQ(removed, (std::vector<record>{
                         {ChangeType::Removed, L"d", L"x", L"<empty>"},
                         {ChangeType::Removed, L"d", L"y", L"<empty>"},
                         {ChangeType::Removed, L"d/sub", L"z", L"<empty>"},
                     }));
  EXPECT_FALSE(registry::key_exists(at(L"d")));
  EXPECT_TRUE(registry::key_exists(at()));
  // A missing section is no error and reports nothing.
  accessor->DeleteSection(L"d");
  EXPECT_TRUE(records.take().empty());

  // Without write notifications nothing is reported.
  accessor->StopWriteNotifications();
  accessor->Write(L"s", L"v", StoredValue(Value(std::int32_t{3})));
  accessor->DeleteSection(L"s");
  EXPECT_TRUE(records.take().empty());
  EXPECT_FALSE(registry::key_exists(at(L"s")));
}

TEST_F(RegistryAccessorTest, DeletingTheStoresOwnKeyIsRefused) {
  auto accessor = make_unwatched();
  accessor->Write(L"", L"v", StoredValue(Value(std::int32_t{1})));
  accessor->Write(L"s", L"v", StoredValue(Value(std::int32_t{1})));
  records.take();
  for (const wchar_t* section : {L"", L"/", L"//"}) {
    SCOPED_TRACE(to_narrow(section));
    EXPECT_EQ(error_code_of([&] { accessor->DeleteSection(section); }), 87);
  }
  EXPECT_TRUE(accessor->Read(L"", L"v").has_value());
  EXPECT_TRUE(accessor->Read(L"s", L"v").has_value());
  EXPECT_TRUE(records.take().empty());
}

TEST_F(RegistryAccessorTest, AccessFlagsAreEnforced) {
  make_unwatched()->Write(L"s", L"v", StoredValue(Value(std::int32_t{1})));
  records.take();

  auto read_only = make_unwatched(AccessorBase::kRead);
  EXPECT_TRUE(read_only->Read(L"s", L"v").has_value());
  EXPECT_EQ(read_only->Enumerate(L"s"), std::vector<std::wstring>{L"v"});
  EXPECT_EQ(error_code_of([&] { read_only->Write(L"s", L"v", StoredValue(Value(std::int32_t{2}))); }), 5);
  EXPECT_EQ(error_code_of([&] { read_only->Write(L"s", L"new", StoredValue(Value(std::int32_t{2}))); }), 5);
  EXPECT_EQ(error_code_of([&] { read_only->DeleteValue(L"s", L"v"); }), 5);
  EXPECT_EQ(error_code_of([&] { read_only->DeleteSection(L"s"); }), 5);
  EXPECT_EQ(read_raw(L"s", L"v").data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(read_only->Enumerate(L"s"), std::vector<std::wstring>{L"v"});
  EXPECT_TRUE(records.take().empty());

  auto write_only = make_unwatched(AccessorBase::kWrite);
  EXPECT_EQ(error_code_of([&] { write_only->Read(L"s", L"v"); }), 5);
  EXPECT_EQ(error_code_of([&] { write_only->Enumerate(L"s"); }), 5);
  write_only->Write(L"s", L"v", StoredValue(Value(std::int32_t{4})));
  EXPECT_EQ(read_raw(L"s", L"v").data, (std::vector<std::uint8_t>{4, 0, 0, 0}));
}

TEST_F(RegistryAccessorTest, AFailingWriteIsLoggedOnceUntilAnOperationSucceeds) {
  log::GetLogger()->AddLogFile(L"C:\\regacc_test.log", 4000000, 0);
  log::GetLogger()->SetRecordListOutput(0, ~std::uint64_t{0});
  auto failures = [seen = std::size_t{0}]() mutable {
    const auto rows = log::GetLogger()->GetRecentRecords();
    std::vector<std::string> out;
    for (std::size_t i = seen; i < rows.size(); ++i) {
      const std::string line = to_narrow(rows[i][1]) + " " + to_narrow(rows[i][5]);
      if (line.find("failed to write to registry key") != std::string::npos) out.push_back(line);
    }
    seen = rows.size();
    return out;
  };
  auto accessor = make_unwatched();
  // A sub-key name longer than the registry allows makes the write fail.
  const std::wstring bad_section(300, L'x');
  int first_code = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    first_code = error_code_of([&] { accessor->Write(bad_section, L"v", StoredValue(Value(std::int32_t{1}))); });
    EXPECT_GT(first_code, 0);
  }
  const std::vector<std::string> logged = failures();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("error failed to write to registry key " + to_narrow(kStoreKey) + "\\" +
                                to_narrow(bad_section) + "\\v (" + std::to_string(first_code) + ")",
                            0),
            0u)
      << logged[0];
  EXPECT_TRUE(records.take().empty());

  accessor->Write(L"s", L"v", StoredValue(Value(std::int32_t{1})));
  EXPECT_EQ(error_code_of([&] { accessor->DeleteValue(bad_section, L"v"); }), first_code);
  EXPECT_EQ(error_code_of([&] { accessor->DeleteSection(bad_section); }), first_code);
  EXPECT_EQ(failures().size(), 1u);
}

}  // namespace
}  // namespace kvn::settings_accessor
