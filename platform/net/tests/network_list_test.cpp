#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "platform/base/utf16.h"
#include "platform/net/netlistmgr.h"

namespace {

using kvn::platform::network_interface;

TEST(NetworkList, ConnectivityFlagsOfAnInterface) {
  struct Case {
    const char* name;
    network_interface entry;
    DWORD flags;
  } cases[] = {
      {"down", {"eth0", false, false, true, true, true, true, true}, NLM_CONNECTIVITY_DISCONNECTED},
      {"loopback", {"lo", true, true, true, false, true, false, false},
       NLM_CONNECTIVITY_IPV4_SUBNET | NLM_CONNECTIVITY_IPV6_SUBNET},
      {"default routes", {"eth0", false, true, true, true, true, true, true},
       NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET},
      {"local only", {"eth1", false, true, true, true, true, false, false},
       NLM_CONNECTIVITY_IPV4_LOCALNETWORK | NLM_CONNECTIVITY_IPV6_LOCALNETWORK},
      {"no addresses", {"eth2", false, true, false, false, false, false, false},
       NLM_CONNECTIVITY_IPV4_NOTRAFFIC | NLM_CONNECTIVITY_IPV6_NOTRAFFIC},
      {"link-local IPv6 only", {"eth3", false, true, false, false, true, false, true},
       NLM_CONNECTIVITY_IPV4_NOTRAFFIC | NLM_CONNECTIVITY_IPV6_SUBNET},
  };
  for (const Case& c : cases) EXPECT_EQ(kvn::platform::connectivity_of(c.entry), c.flags) << c.name;
}

TEST(NetworkList, ApartmentsCount) {
  std::thread([] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  }).join();
  void* object = nullptr;
  const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_IPropertyBag, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
}

// Walks the networks as a reader of the list does and finds every interface of the
// machine, the loopback included.
TEST(NetworkList, NamesTheLoopbackAndEveryInterface) {
  std::set<std::wstring> expected;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net"))
    expected.insert(kvn::platform::from_utf8(entry.path().filename().string()));
  ASSERT_TRUE(expected.count(L"lo"));

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  INetworkListManager* manager = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                             reinterpret_cast<void**>(&manager)),
            S_OK);
  IEnumNetworks* networks = nullptr;
  ASSERT_EQ(manager->GetNetworks(NLM_ENUM_NETWORK_ALL, &networks), S_OK);
  std::set<std::wstring> seen;
  HRESULT hr;
  for (;;) {
    INetwork* batch[10] = {};
    ULONG fetched = 0;
    hr = networks->Next(10, batch, &fetched);
    if (FAILED(hr) || fetched == 0) break;
    for (ULONG i = 0; i < fetched; ++i) {
      INetwork* network = batch[i];
      GUID id{};
      EXPECT_EQ(network->GetNetworkId(&id), S_OK);
      BSTR name = nullptr;
      ASSERT_EQ(network->GetName(&name), S_OK);
      const std::wstring text(name, SysStringLen(name));
      SysFreeString(name);
      seen.insert(text);
      SCOPED_TRACE(std::string(text.begin(), text.end()));

      IPropertyBag* bag = nullptr;
      ASSERT_EQ(network->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
      VARIANT value;
      VariantInit(&value);
      value.vt = VT_UINT;
      EXPECT_EQ(bag->Read(L"NA_NetworkClass", &value, nullptr), S_OK);
      EXPECT_TRUE(value.uintVal == 2 || value.uintVal == 3);
      VariantClear(&value);
      bag->Release();

      NLM_CONNECTIVITY connectivity;
      EXPECT_EQ(network->GetConnectivity(&connectivity), S_OK);
      VARIANT_BOOL connected = 0;
      EXPECT_EQ(network->get_IsConnected(&connected), S_OK);
      if (text == L"lo" && connected == VARIANT_TRUE) {
        EXPECT_TRUE(connectivity & NLM_CONNECTIVITY_IPV4_SUBNET);
      }

      IEnumNetworkConnections* connections = nullptr;
      ASSERT_EQ(network->GetNetworkConnections(&connections), S_OK);
      INetworkConnection* connection = nullptr;
      ULONG one = 0;
      ASSERT_EQ(connections->Next(1, &connection, &one), S_OK);
      ASSERT_EQ(one, 1u);
      GUID adapter{}, connection_id{}, network_id{};
      EXPECT_EQ(connection->GetAdapterId(&adapter), S_OK);
      EXPECT_EQ(connection->GetConnectionId(&connection_id), S_OK);
      EXPECT_TRUE(adapter == connection_id);
      INetwork* back = nullptr;
      ASSERT_EQ(connection->GetNetwork(&back), S_OK);
      EXPECT_EQ(back->GetNetworkId(&network_id), S_OK);
      EXPECT_TRUE(network_id == id);
      EXPECT_EQ(back->Release(), 0u);
      EXPECT_EQ(connection->Release(), 0u);
      EXPECT_EQ(connections->Next(1, &connection, &one), S_FALSE);
      EXPECT_EQ(one, 0u);
      EXPECT_EQ(connections->Release(), 0u);

      DWORD a, b, c, d;
      EXPECT_EQ(network->GetTimeCreatedAndConnected(&a, &b, &c, &d), S_OK);
      EXPECT_NE(b, 0u);
      EXPECT_EQ(network->Release(), 0u);
    }
  }
  EXPECT_TRUE(SUCCEEDED(hr));
  EXPECT_EQ(networks->Release(), 0u);
  EXPECT_EQ(manager->Release(), 0u);
  CoUninitialize();
  EXPECT_EQ(seen, expected);
}

}  // namespace
