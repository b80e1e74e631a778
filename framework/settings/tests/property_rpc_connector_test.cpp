// The property RPC connector over a module's store server.
#include "framework/settings/src/rpc/property_rpc_connector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/settings/tests/module_test_support.h"

namespace kvn::settings {
namespace {

using kvn::settings::testing::error_of;

// Each test goes through the connector of the module that ModuleTest sets up. The store types are
// passed as plain numbers: here 4 goes with the path of an INI file and 3 with the name of a
// registry root.
class PropertyRpcConnectorTest : public kvn::settings::testing::ModuleTest {
 protected:
  rpc::IPropertyRpcConnector& Connector() { return module->GetPropertyRpcConnector(); }
  // Names a file under the test's root without creating it, so a read before the first write finds
  // nothing and answers 3.
  std::wstring IniFile() { return root + L"ini\\Peer.ini"; }
};

// Type 0 and the null names are bad too, and a bad location throws, as the next test shows.
// Getting 87 back as a return value proves that the output pointer is checked before the location
// is built.
TEST_F(PropertyRpcConnectorTest, NullOutputPointerAnswers87BeforeTheLocation) {
  EXPECT_EQ(Connector().ReadInt32(0, nullptr, nullptr, nullptr, nullptr), 87u);
  EXPECT_EQ(Connector().ReadInt64(0, nullptr, nullptr, nullptr, nullptr), 87u);
  EXPECT_EQ(Connector().ReadStringToBuffer(0, nullptr, nullptr, nullptr, nullptr, 4), 87u);
}

TEST_F(PropertyRpcConnectorTest, BadLocationsThrow87) {
  struct Case {
    std::int32_t type;
    std::wstring physical;
    std::wstring section;
    std::wstring key;
    const char* text;
  };
  // Each row has one fault in an otherwise good location. All of them give code 87, so the message
  // is what tells the checks apart.
  const Case cases[] = {
      {0, IniFile(), L"S", L"K", "Invalid store specified"},
      {4, L"", L"S", L"K", "PhysicalPath cannot be empty"},
      {4, IniFile(), L"S", L"K\nX", "Illegal characters in path"},
      {4, IniFile(), L"S\r", L"K", "Illegal characters in path"},
      {4, IniFile() + L"\n", L"S", L"K", "Illegal characters in path"},
  };
  for (const Case& c : cases) {
    std::wstring value;
    auto [code, text] = error_of(
        [&] { Connector().ReadString(c.type, c.physical.c_str(), c.section.c_str(), c.key.c_str(), value); });
    EXPECT_EQ(code, 87) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

// Another process reaches INI files only inside the product's folders and the
// registry only under its two roots.
TEST_F(PropertyRpcConnectorTest, StoresOutsideWhatPeersMayReachAreRefused) {
  struct Case {
    std::int32_t type;
    std::wstring physical;
  };
  // The second path begins with the permitted ini folder as text, but its two ".." steps climb
  // past the root. It is refused because of where it ends, not how it begins.
  const Case refused[] = {
      {4, L"C:\\Windows\\win.ini"},
      {4, root + L"ini\\..\\..\\other.ini"},
      {4, root + L"elsewhere\\Peer.ini"},
      {3, L"ControlSet"},
      {3, L"ClassesRoot"},
  };
  for (const Case& c : refused) {
    std::int32_t number = 0;
    auto [code, text] = error_of([&] { Connector().ReadInt32(c.type, c.physical.c_str(), L"S", L"K", &number); });
    EXPECT_EQ(code, 5) << kvn::to_narrow(c.physical);
    // The write has to be refused as well as the read. std::tie assigns to the names bound above,
    // since a structured binding cannot be declared again in the same scope.
    std::tie(code, text) = error_of([&] { Connector().WriteInt32(c.type, c.physical.c_str(), L"S", L"K", 1); });
    EXPECT_EQ(code, 5) << kvn::to_narrow(c.physical);
  }
  std::int32_t number = 0;
  // Answer 3 instead of a thrown 5 means that the location passed the check and the value is
  // merely absent. The ini folder, the def folder and the CurrentUser root are each tried once.
  EXPECT_EQ(Connector().ReadInt32(4, IniFile().c_str(), L"S", L"K", &number), 3u);
  EXPECT_EQ(Connector().ReadInt32(4, (root + L"def\\Peer.def").c_str(), L"S", L"K", &number), 3u);
  EXPECT_EQ(Connector().ReadInt32(3, L"CurrentUser", L"S", L"K", &number), 3u);
}

TEST_F(PropertyRpcConnectorTest, ReadsAndWritesOfAnIniFile) {
  const std::wstring file = IniFile();
  ASSERT_EQ(Connector().WriteString(4, file.c_str(), L"S", L"Text", L"abcdef"), 0u);
  ASSERT_EQ(Connector().WriteInt32(4, file.c_str(), L"S", L"Number", -5), 0u);
  // 1 << 40 does not fit into 32 bits, so a value cut to an int32 on the way would show in the
  // read below.
  ASSERT_EQ(Connector().WriteInt64(4, file.c_str(), L"S", L"Big", std::int64_t{1} << 40), 0u);

  std::int32_t number = 0;
  std::int64_t big = 0;
  std::wstring text;
  EXPECT_EQ(Connector().ReadInt32(4, file.c_str(), L"S", L"Number", &number), 0u);
  EXPECT_EQ(number, -5);
  EXPECT_EQ(Connector().ReadInt64(4, file.c_str(), L"S", L"Big", &big), 0u);
  EXPECT_EQ(big, std::int64_t{1} << 40);
  EXPECT_EQ(Connector().ReadString(4, file.c_str(), L"S", L"Text", text), 0u);
  EXPECT_EQ(text, L"abcdef");

  // Buffer reads: capacity 0 writes nothing, one character short truncates.
  wchar_t buffer[8] = L"zzzzzzz";
  EXPECT_EQ(Connector().ReadStringToBuffer(4, file.c_str(), L"S", L"Text", buffer, 0), 122u);
  EXPECT_EQ(std::wstring(buffer), L"zzzzzzz");
  // "abcdef" needs seven characters with its terminator. Capacity 6 therefore keeps "abcde" plus
  // the terminator and answers 122, while capacity 7 holds the whole text and answers 0.
  EXPECT_EQ(Connector().ReadStringToBuffer(4, file.c_str(), L"S", L"Text", buffer, 6), 122u);
  EXPECT_EQ(std::wstring(buffer), L"abcde");
  EXPECT_EQ(Connector().ReadStringToBuffer(4, file.c_str(), L"S", L"Text", buffer, 7), 0u);
  EXPECT_EQ(std::wstring(buffer), L"abcdef");
  EXPECT_EQ(Connector().ReadStringToBuffer(4, file.c_str(), L"S", L"Missing", buffer, 8), 3u);

  // A null text deletes the value; an int32 write without key deletes the section.
  EXPECT_EQ(Connector().WriteString(4, file.c_str(), L"S", L"Text", nullptr), 0u);
  EXPECT_EQ(Connector().ReadString(4, file.c_str(), L"S", L"Text", text), 3u);
  // The value 1 is not stored anywhere: the empty key turns the write into a delete. "Number" was
  // never deleted by name, so its absence below shows that the whole section went.
  EXPECT_EQ(Connector().WriteInt32(4, file.c_str(), L"S", L"", 1), 0u);
  EXPECT_EQ(Connector().ReadInt32(4, file.c_str(), L"S", L"Number", &number), 3u);
}

TEST_F(PropertyRpcConnectorTest, BlobsAndDeletion) {
  const std::wstring file = IniFile();
  // 250 lies above the ASCII range, so a blob passed through a plain text conversion would not
  // come back equal.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 250};
  ASSERT_EQ(Connector().WriteBlob(4, file.c_str(), L"S", L"Blob", bytes), 0u);
  std::vector<std::uint8_t> read;
  EXPECT_EQ(Connector().ReadBlob(4, file.c_str(), L"S", L"Blob", read), 0u);
  EXPECT_EQ(read, bytes);
  EXPECT_EQ(Connector().Delete(4, file.c_str(), L"S", L"Blob"), 0u);
  EXPECT_EQ(Connector().ReadBlob(4, file.c_str(), L"S", L"Blob", read), 3u);
}

}  // namespace
}  // namespace kvn::settings
