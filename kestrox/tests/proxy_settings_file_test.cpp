#include <gtest/gtest.h>

#include <string>

#include "framework/core/fatal.h"
#include "framework/core/file_functions.h"
#include "framework/core/text_conversion.h"
#include "kestrox/proxy_settings_file.h"
#include "platform/base/handle_table.h"
#include "platform/files/files.h"
#include "platform/files/io_object.h"

namespace {

using kvn::kestrox::ReadProxySettingsFile;

const std::wstring folder = L"C:\\ProgramData\\ProxyTest";
const std::wstring ini_path = folder + L"\\Proxy.ini";

void write_ini(const std::string& body) {
  ASSERT_TRUE(kvn::files::create_directories(folder));
  const std::string bytes = "\xEF\xBB\xBF[ProxySettings]\r\n" + body;
  HANDLE file = CreateFileW(ini_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  CloseHandle(file);
}

TEST(ProxySettingsFile, ReadsEveryKeyAndDecodesThePassword) {
  write_ini(
      "ProxyType=2\r\nAuthorization=1\r\nPort=3128\r\nProxyName=proxy.test\r\nUserName=user\r\n"
      "UserPass=cMOkc3N3w7ZyZA==\r\nFallback=0\r\nConfigUrl=http://pac.test/p.pac\r\nAutomaticEnabled=1\r\n");
  const auto p = ReadProxySettingsFile(ini_path);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ProxyType, 2);
  EXPECT_EQ(p->Authorization, 1);
  EXPECT_EQ(p->Port, 3128);
  EXPECT_EQ(p->ProxyName, L"proxy.test");
  EXPECT_EQ(p->UserName, L"user");
  EXPECT_EQ(p->UserPass, L"p\u00e4ssw\u00f6rd");
  EXPECT_FALSE(p->Fallback);
  EXPECT_EQ(p->ConfigUrl, L"http://pac.test/p.pac");
  EXPECT_TRUE(p->AutomaticEnabled);
}

TEST(ProxySettingsFile, DefaultsForMissingOrBadValues) {
  struct Case {
    const char* body;
    std::uint16_t port;
    const wchar_t* password;
    bool fallback;
  };
  const Case cases[] = {
      {"Port=abc\r\nProxyName=p\r\n", 8080, L"", true},
      {"UserPass=abcde\r\n", 8080, L"", true},  // not a multiple of 4
      {"UserPass=\r\nFallback=0\r\n", 8080, L"", false},
      {"Port=0\r\n", 0, L"", true},
      {"Port=65535\r\nUserPass=c2VjcmV0\r\n", 65535, L"secret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    write_ini(c.body);
    const auto p = ReadProxySettingsFile(ini_path);
    EXPECT_EQ(p->Port, c.port);
    EXPECT_EQ(p->UserPass, c.password);
    EXPECT_EQ(p->Fallback, c.fallback);
    EXPECT_EQ(p->ProxyType, 0);
  }
  write_ini("Port=abc\r\nProxyName=p\r\n");
  EXPECT_EQ(ReadProxySettingsFile(ini_path)->ProxyName, L"p") << "the other keys are read";
}

TEST(ProxySettingsFile, OutOfRangePortThrows) {
  for (const char* body : {"Port=70000\r\n", "Port=-1\r\n"}) {
    SCOPED_TRACE(body);
    write_ini(std::string("ProxyType=2\r\nProxyName=p\r\n") + body);
    EXPECT_THROW(ReadProxySettingsFile(ini_path), std::exception);
  }
}

TEST(ProxySettingsFile, MissingFileGivesTheDefaults) {
  const auto p = ReadProxySettingsFile(L"C:\\ProgramData\\Nowhere\\Proxy.ini");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Port, 8080);
  EXPECT_EQ(p->ProxyType, 0);
  EXPECT_TRUE(p->Fallback);
}

TEST(ProxySettingsFile, PathByProductType) {
  kvn::product_info::ProductIdentity identity;
  identity.product_type = kvn::product_info::product_unknown;
  try {
    kvn::kestrox::ProxySettingsFilePath(identity);
    FAIL() << "no error";
  } catch (const kvn::exceptions::fatal& e) {
    EXPECT_EQ(e.code(), 192);
    EXPECT_STREQ(e.what(), "Unable to determine legacy product enumeration from product identifier!");
  }
  identity.product_type = kvn::product_info::product_halcyne;
  identity.brand_id = kvn::product_info::brand_korvane;
  const std::wstring path = kvn::kestrox::ProxySettingsFilePath(identity);
  EXPECT_EQ(path.substr(path.size() - 19), L"\\settings\\proxy.ini") << kvn::to_narrow(path);
}

}  // namespace
