#include "diagnostics/network_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "platform/base/utf16.h"

namespace winnlm {
namespace {

GUID guid(std::uint32_t first) { return GUID{first, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA}}; }

// Test objects behind the Network List Manager's interfaces: fixed values, and any
// method named in `failing` answers E_FAIL.
struct fake_state {
  std::set<std::string> failing;
  bool fails(const char* method) const { return failing.count(method) != 0; }
};

template <typename Interface>
struct fake_base : Interface {
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override {
    const ULONG left = --references;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  ULONG references = 1;

 protected:
  virtual ~fake_base() = default;
};

struct fake_connection_data {
  GUID adapter{};
  GUID id{};
  LONG connectivity = 0;
  bool fail_adapter = false;
};

struct fake_network;

struct fake_connection final : fake_base<INetworkConnection> {
  fake_connection(fake_connection_data data, GUID network_id) : data(data), network_id(network_id) {}
  HRESULT GetNetwork(INetwork** out) override;
  HRESULT get_IsConnectedToInternet(VARIANT_BOOL* out) override { return *out = VARIANT_FALSE, S_OK; }
  HRESULT get_IsConnected(VARIANT_BOOL* out) override { return *out = VARIANT_TRUE, S_OK; }
  HRESULT GetConnectivity(NLM_CONNECTIVITY* out) override {
    return *out = static_cast<NLM_CONNECTIVITY>(data.connectivity), S_OK;
  }
  HRESULT GetConnectionId(GUID* out) override { return *out = data.id, S_OK; }
  HRESULT GetAdapterId(GUID* out) override { return data.fail_adapter ? E_FAIL : (*out = data.adapter, S_OK); }
  HRESULT GetDomainType(NLM_DOMAIN_TYPE* out) override { return *out = NLM_DOMAIN_TYPE_NON_DOMAIN_NETWORK, S_OK; }
  fake_connection_data data;
  GUID network_id;
};

struct fake_connections final : fake_base<IEnumNetworkConnections> {
  fake_connections(std::vector<fake_connection_data> items, GUID network_id) : items(std::move(items)), network_id(network_id) {}
  HRESULT get__NewEnum(IEnumVARIANT**) override { return E_NOTIMPL; }
  HRESULT Next(ULONG, INetworkConnection** out, ULONG* fetched) override {
    if (next >= items.size()) return *fetched = 0, S_FALSE;
    *out = new fake_connection(items[next++], network_id);
    *fetched = 1;
    return S_OK;
  }
  HRESULT Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT Reset() override { return next = 0, S_OK; }
  HRESULT Clone(IEnumNetworkConnections**) override { return E_NOTIMPL; }
  std::vector<fake_connection_data> items;
  GUID network_id;
  std::size_t next = 0;
};

struct fake_bag final : IPropertyBag {
  explicit fake_bag(bool fail) : fail(fail) {}
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++references; }
  ULONG Release() override {
    const ULONG left = --references;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Read(LPCOLESTR, VARIANT* value, IErrorLog*) override {
    if (fail) return E_FAIL;
    value->uintVal = 3;
    return S_OK;
  }
  HRESULT Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  bool fail;
  ULONG references = 1;
};

struct fake_network final : fake_base<INetwork> {
  fake_state state;
  GUID id = guid(1);
  std::wstring name = L"net", description = L"desc";
  LONG connectivity = 0x40;
  std::vector<fake_connection_data> connections;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IPropertyBag) {
      *object = static_cast<IPropertyBag*>(new fake_bag(state.fails("Read")));
      return S_OK;
    }
    return fake_base<INetwork>::QueryInterface(iid, object);
  }
  HRESULT GetName(BSTR* out) override {
    return state.fails("GetName") ? E_FAIL : (*out = SysAllocString(name.c_str()), S_OK);
  }
  HRESULT SetName(BSTR) override { return E_NOTIMPL; }
  HRESULT GetDescription(BSTR* out) override {
    return state.fails("GetDescription") ? E_FAIL : (*out = SysAllocString(description.c_str()), S_OK);
  }
  HRESULT SetDescription(BSTR) override { return E_NOTIMPL; }
  HRESULT GetNetworkId(GUID* out) override { return state.fails("GetNetworkId") ? E_FAIL : (*out = id, S_OK); }
  HRESULT GetDomainType(NLM_DOMAIN_TYPE* out) override { return *out = NLM_DOMAIN_TYPE_DOMAIN_NETWORK, S_OK; }
  HRESULT GetNetworkConnections(IEnumNetworkConnections** out) override {
    *out = new fake_connections(connections, id);
    return S_OK;
  }
  HRESULT GetTimeCreatedAndConnected(DWORD* a, DWORD* b, DWORD* c, DWORD* d) override {
    *a = 1, *b = 2, *c = 3, *d = 4;
    return S_OK;
  }
  HRESULT get_IsConnectedToInternet(VARIANT_BOOL* out) override { return *out = VARIANT_TRUE, S_OK; }
  HRESULT get_IsConnected(VARIANT_BOOL* out) override { return *out = VARIANT_TRUE, S_OK; }
  HRESULT GetConnectivity(NLM_CONNECTIVITY* out) override {
    return state.fails("GetConnectivity") ? E_FAIL : (*out = static_cast<NLM_CONNECTIVITY>(connectivity), S_OK);
  }
  HRESULT GetCategory(NLM_NETWORK_CATEGORY* out) override {
    return state.fails("GetCategory") ? E_FAIL : (*out = NLM_NETWORK_CATEGORY_PRIVATE, S_OK);
  }
  HRESULT SetCategory(NLM_NETWORK_CATEGORY) override { return E_NOTIMPL; }
};

HRESULT fake_connection::GetNetwork(INetwork** out) {
  auto* network = new fake_network;
  network->id = network_id;
  *out = network;
  return S_OK;
}

struct network_holder {
  fake_network* network = new fake_network;
  ~network_holder() { network->Release(); }
};

TEST(NetworkList, ReadsANetworkAndPicksItsAdapter) {
  struct Case {
    const char* name;
    std::vector<fake_connection_data> connections;
    GUID adapter;
  } cases[] = {
      {"no connection", {}, GUID{}},
      {"only the first matches", {{guid(10), guid(20), 0x40}, {guid(11), guid(21), 0x1}}, guid(10)},
      {"two after the first match",
       {{guid(10), guid(20), 0x1}, {guid(11), guid(21), 0x40}, {guid(12), guid(22), 0x40}},
       guid(11)},
      {"the second matches as the first does", {{guid(10), guid(20), 0x40}, {guid(11), guid(21), 0x40}}, guid(11)},
  };
  for (const auto& c : cases) {
    network_holder holder;
    holder.network->connections = c.connections;
    KvnWinNLMNetwork network(nullptr);
    EXPECT_EQ(network.InitFromInterface(holder.network), S_OK) << c.name;
    EXPECT_EQ(network.AdapterId, c.adapter) << c.name;
    ASSERT_EQ(network.Connections.size(), c.connections.size()) << c.name;
    for (const auto& connection : network.Connections) EXPECT_EQ(connection.NetworkId, guid(1)) << c.name;
    EXPECT_EQ(network.Name, L"net");
    EXPECT_EQ(network.NetworkClass, 3u);
    EXPECT_EQ(network.Category, 1);
    EXPECT_EQ(network.DomainType, 1);
    EXPECT_TRUE(network.IsConnected);
    EXPECT_EQ(network.TimeConnected[1], 4u);
  }
}

TEST(NetworkList, FailingStepsKeepOrResetWhatWasRead) {
  {
    network_holder holder;
    holder.network->state.failing = {"GetName"};
    KvnWinNLMNetwork network(nullptr);
    EXPECT_EQ(network.InitFromInterface(holder.network), S_OK);
    EXPECT_EQ(network.Name, L"desc");
    EXPECT_EQ(network.Description, L"desc");
  }
  {
    network_holder holder;
    holder.network->state.failing = {"GetDescription"};
    KvnWinNLMNetwork network(nullptr);
    EXPECT_EQ(network.InitFromInterface(holder.network), S_OK);
    EXPECT_EQ(network.Description, L"net");
  }
  {
    network_holder holder;
    holder.network->state.failing = {"Read"};
    KvnWinNLMNetwork network(nullptr);
    EXPECT_EQ(network.InitFromInterface(holder.network), S_OK);
    EXPECT_EQ(network.NetworkClass, 1u);
    std::wstring text;
    network.AppendText(text);
    EXPECT_NE(text.find(L"   Class: Identifying\n"), std::wstring::npos);
  }
  {
    network_holder holder;
    holder.network->state.failing = {"GetCategory"};
    KvnWinNLMNetwork network(nullptr);
    EXPECT_EQ(network.InitFromInterface(holder.network), E_FAIL);
    EXPECT_EQ(network.Category, 255);
    EXPECT_EQ(network.Connectivity, 0x40);  // read before the failing step
    std::wstring text;
    network.AppendText(text);
    EXPECT_NE(text.find(L"   Category: Undef\n   CategoryDesc: Unknown\n"), std::wstring::npos);
  }
  {
    network_holder holder;
    holder.network->connections = {{guid(10), guid(20), 0x40}, {guid(11), guid(21), 0x40, true}};
    KvnWinNLMNetwork network(nullptr);
    EXPECT_EQ(network.InitFromInterface(holder.network), E_FAIL);
    EXPECT_EQ(network.Name, L"");  // a failing connection resets the record
    EXPECT_EQ(network.NetworkId, GUID{});
    EXPECT_TRUE(network.Connections.empty());
  }
  {
    network_holder holder;
    holder.network->state.failing = {"GetNetworkId"};
    KvnWinNLMNetwork network(nullptr);
    EXPECT_EQ(network.InitFromInterface(holder.network), E_FAIL);
    EXPECT_EQ(network.Name, L"");
  }
}

TEST(NetworkList, TextBlock) {
  KvnWinNLMNetwork network(nullptr);
  network.Name = L"Office";
  network.Description = L"Office LAN";
  network.NetworkId = guid(0xABCDEF01);
  network.Category = 2;
  network.DomainType = 2;
  network.NetworkClass = 2;
  network.Connectivity = 0x41;
  network.AdapterId = guid(5);
  KvnWinNLMNetwork::Connection connection;
  connection.ConnectionId = guid(6);
  connection.AdapterId = guid(5);
  connection.NetworkId = guid(0xABCDEF01);
  connection.DomainType = 7;  // no line
  connection.Connectivity = 0x40;
  connection.IsConnected = true;
  network.Connections = {connection};
  std::wstring text = L"before\n";
  network.AppendText(text);
  EXPECT_EQ(text,
            L"before\n"
            L"Network:\n"
            L"   Name: Office\n"
            L"   Description: Office LAN\n"
            L"   Guid: {ABCDEF01-1111-2222-3344-5566778899AA}\n"
            L"   Category: Domain\n"
            L"   CategoryDesc: Domain\n"
            L"   DomainType: AuthenticatedDomain\n"
            L"   Class: Identified\n"
            L"   Connectivity:\n"
            L"      NoIPv4Traffic\n"
            L"      IPv4Internet\n"
            L"      Connection:\n"
            L"         Id: {00000006-1111-2222-3344-5566778899AA}\n"
            L"         AdapterGUID: {00000005-1111-2222-3344-5566778899AA}\n"
            L"         NetworkGUID: {ABCDEF01-1111-2222-3344-5566778899AA}\n"
            L"         Connectivity: IPv4Internet\n"
            L"         IsConnected: 1\n"
            L"         IsConnectedToInternet: 0\n"
            L"   AdapterGuid: {00000005-1111-2222-3344-5566778899AA}\n");

  struct Case {
    LONG connectivity;
    const wchar_t* block;
  } cases[] = {{0, L"   Connectivity: None\n"},
               {0x40, L"   Connectivity: IPv4Internet\n"},
               {0x1000, L"   Connectivity:\n   AdapterGuid"},
               {0x2 | 0x400, L"   Connectivity:\n      NoIPv6Traffic\n      IPv6Internet\n"}};
  for (const auto& c : cases) {
    KvnWinNLMNetwork plain(nullptr);
    plain.Connectivity = c.connectivity;
    std::wstring block;
    plain.AppendText(block);
    EXPECT_NE(block.find(c.block), std::wstring::npos) << c.connectivity << "\n" << kvn::platform::to_utf8(block);
    EXPECT_NE(block.find(L"   Category: Undef\n   CategoryDesc: Unknown\n   DomainType: NoDomain\n   Class: Identifying\n"),
              std::wstring::npos);
  }
}

TEST(NetworkList, ListsTheMachinesInterfaces) {
  std::set<std::wstring> expected;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net"))
    expected.insert(kvn::platform::from_utf8(entry.path().filename().string()));
  std::thread([&] {
    KvnWinNLMManager manager("NLMManager", nullptr);
    std::vector<KvnWinNLMNetwork> networks(3, KvnWinNLMNetwork(nullptr));
    const HRESULT hr = manager.ListNetworks(networks);
    EXPECT_TRUE(hr == S_OK || hr == S_FALSE) << hr;
    std::set<std::wstring> names;
    for (const auto& network : networks) {
      names.insert(network.Name);
      EXPECT_EQ(network.Connections.size(), 1u);
      EXPECT_EQ(std::string(network.tag()), "NLMNetwork");
    }
    EXPECT_EQ(names, expected);
    // A thread already in another apartment model is used as it is.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_TRUE(SUCCEEDED(manager.ListNetworks(networks)));
    EXPECT_EQ(networks.size(), expected.size());
    CoUninitialize();
  }).join();
}

}  // namespace
}  // namespace winnlm
