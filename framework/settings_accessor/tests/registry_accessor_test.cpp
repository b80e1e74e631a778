// The registry accessor: registry types of the values written and read, access
// flags, change records of its own operations, write failures, and the change
// detection that reports what others change in its key.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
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
  KVN_TEST_IN_OWN_PROCESS();  // what it checks happens once per process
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

// An operation that has taken a cached handle keeps using the key that handle
// names while another thread finds the key deleted and reopens it: the handle
// stays open for that operation, which sees the old key as deleted rather than
// calling the registry with a closed handle.
TEST_F(RegistryAccessorTest, AHandleInUseOutlivesTheReopenOfItsDeletedKey) {
  struct row {
    const char* name;
    int take;  // which handle taken by the operation is the one raced
    std::function<void(RegistryAccessor&)> operation;
  };
  const std::vector<row> rows = {
      {"Read", 1, [](RegistryAccessor& a) { (void)a.Read(L"s", L"v"); }},
      {"Enumerate", 1, [](RegistryAccessor& a) { (void)a.Enumerate(L""); }},
      // Write reads the previous value first, then takes the write handle.
      {"Write", 2, [](RegistryAccessor& a) { a.Write(L"", L"w", StoredValue(Value(std::int32_t{2}))); }},
      {"DeleteValue", 1, [](RegistryAccessor& a) { a.DeleteValue(L"", L"v"); }},
      {"DeleteSection", 1, [](RegistryAccessor& a) { a.DeleteSection(L"s"); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    registry::delete_key(at(), true);
    write_outside(L"s", L"v", L"old");
    write_outside(L"", L"v", L"old");
    auto accessor = make_unwatched();
    // Opens both cached handles.
    ASSERT_TRUE(accessor->Read(L"s", L"v").has_value());
    accessor->Write(L"", L"u", StoredValue(Value(std::int32_t{1})));
    records.take();

    int takes_left = r.take;
    accessor->set_handle_taken_hook([&] {
      if (takes_left == 0 || --takes_left > 0) return;
      // Between taking the handle and using it, another thread replaces the key
      // and has the accessor reopen both handles.
      std::thread([&] {
        registry::delete_key(at(), true);
        write_outside(L"s", L"v", L"new");
        write_outside(L"", L"v", L"new");
        (void)accessor->Enumerate(L"");
        accessor->DeleteValue(L"", L"absent");
      }).join();
    });
    EXPECT_EQ(error_code_of([&] { r.operation(*accessor); }), static_cast<int>(ERROR_KEY_DELETED));
    EXPECT_EQ(takes_left, 0);
    // The new key was not touched by the operation on the old one.
    EXPECT_EQ(accessor->Read(L"s", L"v")->value, Value(std::wstring(L"new")));
    EXPECT_EQ(accessor->Read(L"", L"v")->value, Value(std::wstring(L"new")));
    EXPECT_FALSE(accessor->Read(L"", L"w").has_value());
  }
}

TEST(RegistryRawValues, ParseByTypeWithShortNumbersZeroExtended) {
  const auto parsed = [](DWORD type, std::vector<std::uint8_t> data) {
    // An exact-size heap copy, so that a read past the data is caught.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[std::max<std::size_t>(data.size(), 1)]);
    if (!data.empty()) std::memcpy(exact.get(), data.data(), data.size());
    return parse_raw({type, data.empty() ? nullptr : exact.get(), data.size()});
  };
  const auto wide_bytes = [](std::wstring_view units) {
    std::vector<std::uint8_t> out(units.size() * sizeof(WCHAR));
    std::memcpy(out.data(), units.data(), out.size());
    return out;
  };
  EXPECT_EQ(std::get<std::uint32_t>(parsed(REG_DWORD, {5, 0, 0, 0}).Get()), 5u);
  EXPECT_EQ(std::get<std::uint32_t>(parsed(REG_DWORD, {0x34, 0x12}).Get()), 0x1234u);
  EXPECT_EQ(std::get<std::uint32_t>(parsed(REG_DWORD, {}).Get()), 0u);
  EXPECT_EQ(std::get<std::uint64_t>(parsed(REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 2}).Get()), 0x0200000000000001u);
  EXPECT_EQ(std::get<std::uint64_t>(parsed(REG_QWORD, {1, 2, 3}).Get()), 0x030201u);
  EXPECT_EQ(std::get<std::wstring>(parsed(REG_SZ, wide_bytes(std::wstring_view(L"abc\0\0", 5))).Get()), L"abc");
  EXPECT_EQ(std::get<std::vector<std::wstring>>(parsed(REG_MULTI_SZ, wide_bytes(std::wstring_view(L"a\0b\0", 5))).Get()),
            (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(parsed(REG_BINARY, {9, 8}).Get()), (std::vector<std::uint8_t>{9, 8}));
  EXPECT_TRUE(parsed(REG_EXPAND_SZ, wide_bytes(std::wstring_view(L"x", 2))).IsEmpty());
  EXPECT_TRUE(parsed(REG_NONE, {1}).IsEmpty());

  EXPECT_EQ(to_settings_change(registry::change_type::added), ChangeType::Added);
  EXPECT_EQ(to_settings_change(registry::change_type::removed), ChangeType::Removed);
  EXPECT_EQ(to_settings_change(registry::change_type::modified), ChangeType::Modified);
  EXPECT_EQ(error_code_of([] { to_settings_change(static_cast<registry::change_type>(3)); }), 50);
}

// Watching: the accessor reports what others change in its key.
class RegistryAccessorWatchTest : public RegistryAccessorTest {
 protected:
  std::unique_ptr<RegistryAccessor> make_watched(std::wstring key = kStoreKey) {
    auto accessor = std::make_unique<RegistryAccessor>(HKEY_CURRENT_USER, std::move(key), 3);
    accessor->SetChangeCallback(records.callback());
    return accessor;
  }

  // Starts watching through a read, then writes a probe value from outside until
  // it is reported: every node of the watched tree is armed afterwards.
  void wait_until_watching(RegistryAccessor& accessor) {
    accessor.Read(L"", L"probe");
    ASSERT_TRUE(accessor.watching());
    bool seen = false;
    for (DWORD probe = 0; probe < 50 && !seen; ++probe) {
      write_raw({}, L"probe", &probe, sizeof probe, REG_DWORD);
      const auto give_up = std::chrono::steady_clock::now() + 2s;
      while (!seen && std::chrono::steady_clock::now() < give_up) {
        for (const record& r : records.take()) seen = seen || r.key == L"probe";
        if (!seen) std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(seen);
    records.take();
  }

  // Waits until every one of `wanted` is among the records (at most 60 s); returns
  // all that came.
  std::vector<record> collect_until_all(const std::vector<record>& wanted) {
    records.wait_until(
        [&](const std::vector<record>& got) {
          return std::all_of(wanted.begin(), wanted.end(), [&](const record& w) {
            return std::find(got.begin(), got.end(), w) != got.end();
          });
        },
        60s);
    return records.take();
  }
  std::vector<record> collect_until(const record& wanted) { return collect_until_all({wanted}); }

  // Writes a marker from outside and collects until it and every one of `expected`
  // are reported. Changes of one key are reported in their order, but those of two
  // keys in no set order (each key's callbacks run on pool workers): the marker, in
  // the watched key itself, may come before what was changed in a sub-key earlier.
  std::vector<record> collect_through_marker(DWORD marker, std::vector<record> expected = {}) {
    write_raw({}, L"marker", &marker, sizeof marker, REG_DWORD);
    expected.push_back({marker == 0 ? ChangeType::Added : ChangeType::Modified, L"", L"marker",
                        std::to_wstring(marker)});
    return collect_until_all(expected);
  }
};

TEST_F(RegistryAccessorWatchTest, OutsideChangesAreReportedAndOwnChangesOnlyOnce) {
  registry::close_key(registry::create_key(*at().path()));
  write_outside(L"a\\b", L"v", L"old");
  auto accessor = make_watched();
  wait_until_watching(*accessor);

  // Another process changes a value of the sub-key a\b.
  auto child = kvn::testing::child_process::start("registry_accessor_writer");
  ASSERT_EQ(child.read_line(), "written");
  ASSERT_EQ(child.wait_for(30s), 0);
  std::vector<record> seen = collect_until({ChangeType::Modified, L"a/b", L"v", L"from child"});
  EXPECT_EQ(std::count(seen.begin(), seen.end(), record{ChangeType::Modified, L"a/b", L"v", L"from child"}), 1)
      << ::testing::PrintToString(seen);

  // Own writes, in an existing and in a new sub-key, are reported once, on the
  // writing thread.
  accessor->Write(L"a/b", L"v", StoredValue(Value(L"own")));
  accessor->Write(L"x/y", L"n", StoredValue(Value(std::uint32_t{4})));
  EXPECT_EQ(records.take(), (std::vector<record>{{ChangeType::Modified, L"a/b", L"v", L"own"},
                                                 {ChangeType::Added, L"x/y", L"n", L"4"}}));
  seen = collect_through_marker(0);
  EXPECT_EQ(seen, (std::vector<record>{{ChangeType::Added, L"", L"marker", L"0"}}));

  // Writing the same data from outside reports nothing; REG_NONE changes are not
  // reported, REG_EXPAND_SZ ones with an empty value.
  write_outside(L"a\\b", L"v", L"own");
  write_raw(L"a\\b", L"none", "\x01", 1, REG_NONE);
  const std::wstring expand = L"%x%";
  write_raw(L"a\\b", L"expand", expand.c_str(), static_cast<DWORD>((expand.size() + 1) * sizeof(WCHAR)),
            REG_EXPAND_SZ);
  seen = collect_through_marker(1, {{ChangeType::Added, L"a/b", L"expand", L"<empty>"}});
  std::sort(seen.begin(), seen.end(), [](const record& a, const record& b) { return a.key < b.key; });
  EXPECT_EQ(seen, (std::vector<record>{{ChangeType::Added, L"a/b", L"expand", L"<empty>"},
                                       {ChangeType::Modified, L"", L"marker", L"1"}}));

  // After the accessor deletes one value of a key, the key is loaded again at
  // its next change, its values reported as added.
  accessor->DeleteValue(L"a/b", L"expand");
  EXPECT_EQ(records.take(), (std::vector<record>{{ChangeType::Removed, L"a/b", L"expand", L"<empty>"}}));
  write_outside(L"a\\b", L"w", L"new");
  seen = collect_until({ChangeType::Added, L"a/b", L"w", L"new"});
  std::sort(seen.begin(), seen.end(), [](const record& a, const record& b) { return a.key < b.key; });
  EXPECT_EQ(seen, (std::vector<record>{{ChangeType::Added, L"a/b", L"v", L"own"},
                                       {ChangeType::Added, L"a/b", L"w", L"new"}}))
      << "REG_NONE values are reported only when removed";

  // The removal of a REG_NONE value is reported; a deleted sub-key reports its values.
  registry::delete_value(at(L"a\\b"), L"none");
  EXPECT_EQ(collect_until({ChangeType::Removed, L"a/b", L"none", L"<empty>"}),
            (std::vector<record>{{ChangeType::Removed, L"a/b", L"none", L"<empty>"}}));
  registry::delete_key(at(L"x"), false);
  EXPECT_EQ(collect_until({ChangeType::Removed, L"x/y", L"n", L"<empty>"}),
            (std::vector<record>{{ChangeType::Removed, L"x/y", L"n", L"<empty>"}}));

  accessor->StopExternalWatch();
  EXPECT_FALSE(accessor->watching());
  accessor->Read(L"", L"probe");
  EXPECT_FALSE(accessor->watching()) << "a stopped accessor never watches again";
}

KVN_TEST_CHILD(registry_accessor_writer) {
  write_outside(L"a\\b", L"v", L"from child");
  kvn::testing::child_say("written");
  return 0;
}

TEST_F(RegistryAccessorWatchTest, WatchingStartsOnlyWithACallbackBothFlagsAndAKeyPath) {
  auto no_callback = std::make_unique<RegistryAccessor>(HKEY_CURRENT_USER, kStoreKey, 3);
  no_callback->Read(L"", L"v");
  EXPECT_FALSE(no_callback->watching());

  auto no_write_notifications = make_watched();
  no_write_notifications->StopWriteNotifications();
  no_write_notifications->Write(L"", L"v", StoredValue(Value(std::uint32_t{1})));
  EXPECT_FALSE(no_write_notifications->watching());

  auto empty_path = make_watched(L"");
  empty_path->Read(L"", L"v");
  EXPECT_FALSE(empty_path->watching());

  auto watched = make_watched();
  watched->Enumerate(L"");
  EXPECT_TRUE(watched->watching());
  watched.reset();  // stops and joins the watch thread
}

TEST_F(RegistryAccessorWatchTest, StoppingFromTheChangeCallbackDoesNotHang) {
  registry::close_key(registry::create_key(*at().path()));
  auto accessor = std::make_unique<RegistryAccessor>(HKEY_CURRENT_USER, kStoreKey, 3);
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};
  RegistryAccessor* raw = accessor.get();
  accessor->SetChangeCallback([&](ChangeType, std::wstring_view, std::wstring_view key, const Value&) {
    if (stopped.load()) {
      ++after_stop;
      return;
    }
    if (key != L"outside") return;
    // Runs on the watch thread, and the accessor holds the only reference to
    // the watching data: the last reference goes away on this thread.
    raw->StopExternalWatch();
    stopped.store(true);
  });
  accessor->Read(L"", L"v");
  ASSERT_TRUE(accessor->watching());
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  for (DWORD i = 0; !stopped.load() && std::chrono::steady_clock::now() < give_up; ++i) {
    write_raw({}, L"outside", &i, sizeof i, REG_DWORD);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(stopped.load());
  EXPECT_FALSE(accessor->watching());
  write_raw({}, L"outside", "\x07\0\0\0", 4, REG_DWORD);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(after_stop.load(), 0);
  accessor.reset();
}

// A callback that ends the watch and lets the owner destroy the accessor while
// the rest of its batch is still to be delivered: the destructor waits for that
// delivery, so nothing reaches the destroyed accessor.
TEST_F(RegistryAccessorWatchTest, DestroyedAfterItsCallbackStoppedTheWatchWaitsForThatCallback) {
  write_outside(L"s", L"one", L"1");
  write_outside(L"s", L"two", L"2");
  auto accessor = std::make_unique<RegistryAccessor>(HKEY_CURRENT_USER, kStoreKey, 3);
  RegistryAccessor* raw = accessor.get();
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  bool destroyed = false;
  int calls = 0;
  accessor->SetChangeCallback([&](ChangeType type, std::wstring_view section, std::wstring_view, const Value&) {
    if (type != ChangeType::Removed || section != L"s") return;
    std::unique_lock lock(mutex);
    if (++calls > 1) return;
    lock.unlock();
    raw->StopExternalWatch();  // the last reference to the watching data goes away here
    lock.lock();
    stopped = true;
    changed.notify_all();
    // The owner destroys the accessor now; a destructor that waits for this
    // callback keeps it from finishing, so the wait ends by time.
    changed.wait_for(lock, 1s, [&] { return destroyed; });
  });
  accessor->Read(L"", L"v");
  ASSERT_TRUE(accessor->watching());
  // The deletion of s reports both of its values in one batch; the first
  // snapshot has them as soon as the watch thread has started.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  std::unique_lock lock(mutex);
  while (!stopped && std::chrono::steady_clock::now() < give_up) {
    lock.unlock();
    registry::delete_key(at(L"s"), true);
    lock.lock();
    changed.wait_for(lock, 1s, [&] { return stopped; });
    if (stopped) break;
    lock.unlock();
    write_outside(L"s", L"one", L"1");
    write_outside(L"s", L"two", L"2");
    std::this_thread::sleep_for(300ms);
    lock.lock();
  }
  ASSERT_TRUE(stopped);
  lock.unlock();
  accessor.reset();
  lock.lock();
  destroyed = true;
  changed.notify_all();
}

}  // namespace
}  // namespace kvn::settings_accessor
