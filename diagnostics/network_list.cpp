#include "diagnostics/network_list.h"

#include <fmt/format.h>

#include <new>

#include "framework/log/log.h"
#include "platform/net/com.h"

namespace winnlm {

namespace {

constexpr const char* kSourceId = "6E7A41C2";

// Releases a COM interface when it goes out of scope.
template <typename Interface>
class released {
 public:
  released() = default;
  ~released() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  released(const released&) = delete;
  released& operator=(const released&) = delete;
  Interface** put() { return &pointer_; }
  Interface* get() const { return pointer_; }
  Interface* operator->() const { return pointer_; }

 private:
  Interface* pointer_ = nullptr;
};

// A BSTR freed when it goes out of scope.
class bstr {
 public:
  ~bstr() { SysFreeString(text_); }
  BSTR* put() { return &text_; }
  std::wstring value() const { return text_ ? std::wstring(text_, SysStringLen(text_)) : std::wstring(); }

 private:
  BSTR text_ = nullptr;
};

void log_failure(const kvn::log::logging_base& owner, const kvn::log::Location& where, int level, const char* text,
                 HRESULT hr) {
  kvn::log::WriteFormatted(owner.logger(), level, where, "{} [hr:{:#x}]", text, static_cast<std::uint32_t>(hr));
}

std::wstring indent(int level) { return std::wstring(static_cast<std::size_t>(3 * level), L' '); }

void key_line(std::wstring& text, int level, const wchar_t* key, const std::wstring& value) {
  text += indent(level) + key + L": " + value + L"\n";
}

void domain_line(std::wstring& text, int level, LONG type) {
  static const wchar_t* const names[] = {L"NoDomain", L"DomainNotAuthenticated", L"AuthenticatedDomain"};
  if (type >= 0 && type <= 2) key_line(text, level, L"DomainType", names[type]);
}

void connectivity_block(std::wstring& text, int level, LONG connectivity) {
  static const struct {
    LONG flag;
    const wchar_t* name;
  } flags[] = {{0x1, L"NoIPv4Traffic"}, {0x2, L"NoIPv6Traffic"},  {0x10, L"HasIPv4Subnet"},
               {0x20, L"IPv4LocalNet"}, {0x40, L"IPv4Internet"},  {0x100, L"HasIPv6Subnet"},
               {0x200, L"IPv6LocalNet"}, {0x400, L"IPv6Internet"}};
  std::vector<const wchar_t*> names;
  if (connectivity == 0) names.push_back(L"None");
  for (const auto& flag : flags)
    if (connectivity & flag.flag) names.push_back(flag.name);
  if (names.size() == 1) {
    key_line(text, level, L"Connectivity", names.front());
    return;
  }
  text += indent(level) + L"Connectivity:\n";
  for (const wchar_t* name : names) text += indent(level + 1) + name + L"\n";
}

}  // namespace

std::wstring GuidText(const GUID& guid) {
  const std::string text =
      fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
  return std::wstring(text.begin(), text.end());
}

KvnWinNLMNetwork::KvnWinNLMNetwork(std::shared_ptr<kvn::log::ILogger> logger)
    : kvn::log::logging_base("NLMNetwork", std::move(logger)) {}

void KvnWinNLMNetwork::Reset() {
  NetworkId = GUID{};
  Name.clear();
  Description.clear();
  DomainType = 0;
  NetworkClass = 1;
  Connectivity = 0;
  Category = 255;
  TimeCreated[0] = TimeCreated[1] = 0;
  TimeConnected[0] = TimeConnected[1] = 0;
  AdapterId = GUID{};
  Connections.clear();
  IsConnected = false;
  IsConnectedToInternet = false;
}

HRESULT KvnWinNLMNetwork::ReadConnection(INetworkConnection* connection, Connection& out) const {
  HRESULT hr = connection->GetAdapterId(&out.AdapterId);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = connection->GetConnectionId(&out.ConnectionId))) return hr;
  NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
  if (FAILED(hr = connection->GetConnectivity(&connectivity))) return hr;
  out.Connectivity = static_cast<LONG>(connectivity);
  NLM_DOMAIN_TYPE domain = NLM_DOMAIN_TYPE_NON_DOMAIN_NETWORK;
  if (FAILED(hr = connection->GetDomainType(&domain))) return hr;
  out.DomainType = static_cast<LONG>(domain);
  VARIANT_BOOL flag = VARIANT_FALSE;
  if (FAILED(hr = connection->get_IsConnected(&flag))) return hr;
  out.IsConnected = flag == VARIANT_TRUE;
  flag = VARIANT_FALSE;
  if (FAILED(hr = connection->get_IsConnectedToInternet(&flag))) return hr;
  out.IsConnectedToInternet = flag == VARIANT_TRUE;
  released<INetwork> network;
  if (FAILED(hr = connection->GetNetwork(network.put()))) return hr;
  if (network.get() == nullptr) return E_POINTER;
  GUID id{};
  if (FAILED(hr = network->GetNetworkId(&id))) return hr;
  out.NetworkId = id;
  return S_OK;
}

HRESULT KvnWinNLMNetwork::InitFromInterface(INetwork* network) {
  Reset();
  if (network == nullptr) return E_POINTER;
  HRESULT hr = network->GetNetworkId(&NetworkId);
  if (FAILED(hr)) {
    NetworkId = GUID{};
    log_failure(*this, location(kSourceId, __LINE__), 7, "KvnWinNLMNetwork.InitFromInterface.GetNetworkId.fail", hr);
    return hr;
  }
  bstr name;
  const HRESULT name_hr = network->GetName(name.put());
  if (FAILED(name_hr))
    log_failure(*this, location(kSourceId, __LINE__), 5, "KvnWinNLMNetwork.InitFromInterface.GetName.fail", name_hr);
  else
    Name = name.value();
  bstr description;
  const HRESULT description_hr = network->GetDescription(description.put());
  if (FAILED(description_hr))
    log_failure(*this, location(kSourceId, __LINE__), 5, "KvnWinNLMNetwork.InitFromInterface.GetDescription.fail",
                description_hr);
  else
    Description = description.value();
  NLM_DOMAIN_TYPE domain = NLM_DOMAIN_TYPE_NON_DOMAIN_NETWORK;
  if (FAILED(hr = network->GetDomainType(&domain))) {
    log_failure(*this, location(kSourceId, __LINE__), 7, "KvnWinNLMNetwork.InitFromInterface.GetDomainType.fail", hr);
    return hr;
  }
  DomainType = static_cast<LONG>(domain);
  released<IPropertyBag> bag;
  hr = network->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(bag.put()));
  if (hr != S_OK) {
    log_failure(*this, location(kSourceId, __LINE__), 7,
                "KvnWinNLMNetwork.InitFromInterface.QueryInterface.IID_IPropertyBag.fail", hr);
    return hr;
  }
  if (bag.get() == nullptr) {
    kvn::log::WriteFormatted(logger(), 7, location(kSourceId, __LINE__),
                             "KvnWinNLMNetwork.InitFromInterface.Check.fail pBag is NULL");
    return E_INVALIDARG;
  }
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UINT;
  hr = bag->Read(L"NA_NetworkClass", &value, nullptr);
  if (SUCCEEDED(hr))
    NetworkClass = value.uintVal;
  else
    log_failure(*this, location(kSourceId, __LINE__), 5, "KvnWinNLMNetwork.InitFromInterface.Read.NA_NetworkClass.fail",
                hr);
  VariantClear(&value);
  NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
  if (FAILED(hr = network->GetConnectivity(&connectivity))) {
    log_failure(*this, location(kSourceId, __LINE__), 7, "KvnWinNLMNetwork.InitFromInterface.GetConnectivity.fail", hr);
    return hr;
  }
  Connectivity = static_cast<LONG>(connectivity);
  NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PUBLIC;
  if (FAILED(hr = network->GetCategory(&category))) {
    Category = 255;
    log_failure(*this, location(kSourceId, __LINE__), 7, "KvnWinNLMNetwork.InitFromInterface.GetCategory.fail", hr);
    return hr;
  }
  Category = static_cast<std::uint8_t>(category & 0xFF);
  VARIANT_BOOL flag = VARIANT_FALSE;
  if (FAILED(hr = network->get_IsConnected(&flag))) {
    log_failure(*this, location(kSourceId, __LINE__), 7, "KvnWinNLMNetwork.InitFromInterface.get_IsConnected.fail", hr);
    return hr;
  }
  IsConnected = flag == VARIANT_TRUE;
  flag = VARIANT_FALSE;
  if (FAILED(hr = network->get_IsConnectedToInternet(&flag))) {
    log_failure(*this, location(kSourceId, __LINE__), 7,
                "KvnWinNLMNetwork.InitFromInterface.get_IsConnectedToInternet.fail", hr);
    return hr;
  }
  IsConnectedToInternet = flag == VARIANT_TRUE;
  released<IEnumNetworkConnections> connections;
  hr = network->GetNetworkConnections(connections.put());
  if (hr != S_OK || connections.get() == nullptr) {
    if (hr == S_OK) hr = E_POINTER;
    log_failure(*this, location(kSourceId, __LINE__), 7,
                "KvnWinNLMNetwork.InitFromInterface.GetNetworkConnections.fail", hr);
    return hr;
  }
  for (;;) {
    released<INetworkConnection> connection;
    ULONG fetched = 0;
    if (connections->Next(1, connection.put(), &fetched) != S_OK || fetched == 0 || connection.get() == nullptr) break;
    Connection item;
    hr = ReadConnection(connection.get(), item);
    if (FAILED(hr)) {
      Reset();
      log_failure(*this, location(kSourceId, __LINE__), 7, "KvnWinNLMNetwork.InitFromInterface.InitFromInterface.fail",
                  hr);
      return hr;
    }
    try {
      Connections.push_back(item);
    } catch (const std::bad_alloc&) {
      Reset();
      log_failure(*this, location(kSourceId, __LINE__), 7,
                  "KvnWinNLMNetwork.InitFromInterface.Connection.Push.exception", E_OUTOFMEMORY);
      return E_OUTOFMEMORY;
    }
  }
  hr = network->GetTimeCreatedAndConnected(&TimeCreated[0], &TimeCreated[1], &TimeConnected[0], &TimeConnected[1]);
  if (hr != S_OK) {
    log_failure(*this, location(kSourceId, __LINE__), 7,
                "KvnWinNLMNetwork.InitFromInterface.GetTimeCreatedAndConnected.fail", hr);
    return hr;
  }
  if (!Connections.empty()) {
    AdapterId = Connections.front().AdapterId;
    for (std::size_t i = 1; i < Connections.size(); ++i)
      if (Connections[i].Connectivity == Connectivity) {
        AdapterId = Connections[i].AdapterId;
        break;
      }
  }
  if (FAILED(name_hr) && !Description.empty()) Name = Description;
  if (FAILED(description_hr) && !Name.empty()) Description = Name;
  return S_OK;
}

void KvnWinNLMNetwork::AppendText(std::wstring& text) const {
  static const wchar_t* const categories[] = {L"Public", L"Private", L"Domain"};
  static const wchar_t* const classes[] = {L"Identifying", L"Identified", L"Unidentified"};
  text += L"Network:\n";
  key_line(text, 1, L"Name", Name);
  key_line(text, 1, L"Description", Description);
  key_line(text, 1, L"Guid", GuidText(NetworkId));
  key_line(text, 1, L"Category", Category <= 2 ? categories[Category] : L"Undef");
  key_line(text, 1, L"CategoryDesc", Category <= 2 ? categories[Category] : L"Unknown");
  domain_line(text, 1, DomainType);
  key_line(text, 1, L"Class", NetworkClass >= 1 && NetworkClass <= 3 ? classes[NetworkClass - 1] : L"Undef");
  connectivity_block(text, 1, Connectivity);
  for (const Connection& connection : Connections) {
    text += indent(2) + L"Connection:\n";
    key_line(text, 3, L"Id", GuidText(connection.ConnectionId));
    key_line(text, 3, L"AdapterGUID", GuidText(connection.AdapterId));
    key_line(text, 3, L"NetworkGUID", GuidText(connection.NetworkId));
    domain_line(text, 3, connection.DomainType);
    connectivity_block(text, 3, connection.Connectivity);
    key_line(text, 3, L"IsConnected", connection.IsConnected ? L"1" : L"0");
    key_line(text, 3, L"IsConnectedToInternet", connection.IsConnectedToInternet ? L"1" : L"0");
  }
  key_line(text, 1, L"AdapterGuid", GuidText(AdapterId));
}

KvnWinNLMManager::KvnWinNLMManager(const char* tag, std::shared_ptr<kvn::log::ILogger> logger)
    : kvn::log::logging_base(tag, std::move(logger)) {}

HRESULT KvnWinNLMManager::ListNetworks(std::vector<KvnWinNLMNetwork>& networks) {
  networks.clear();
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool joined = init == S_OK || init == S_FALSE;
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
    log_failure(*this, location(kSourceId, __LINE__), 5, "KvnWinNLMManager.ListNetworks.OpenNLM.fail", init);
    return init;
  }
  HRESULT hr = S_OK;
  {
    released<INetworkListManager> manager;
    hr = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                          reinterpret_cast<void**>(manager.put()));
    if (FAILED(hr) || manager.get() == nullptr) {
      if (SUCCEEDED(hr)) hr = E_POINTER;
      log_failure(*this, location(kSourceId, __LINE__), 5, "KvnWinNLMManager.ListNetworks.OpenNLM.fail", hr);
    } else {
      released<IEnumNetworks> enumerator;
      hr = manager->GetNetworks(NLM_ENUM_NETWORK_ALL, enumerator.put());
      if (FAILED(hr) || enumerator.get() == nullptr) {
        if (SUCCEEDED(hr)) hr = E_POINTER;
        log_failure(*this, location(kSourceId, __LINE__), 5, "KvnWinNLMManager.ListNetworks.GetNetworks.fail", hr);
      } else {
        for (;;) {
          INetwork* batch[10] = {};
          ULONG fetched = 0;
          hr = enumerator->Next(10, batch, &fetched);
          if (FAILED(hr) || fetched == 0) break;
          for (ULONG i = 0; i < fetched && i < 10; ++i) {
            if (batch[i] == nullptr) continue;
            KvnWinNLMNetwork network(logger());
            const HRESULT read = network.InitFromInterface(batch[i]);
            if (FAILED(read))
              log_failure(*this, location(kSourceId, __LINE__), 5, "KvnWinNLMManager.ListNetworks.InitFromInterface.fail",
                          read);
            else
              networks.push_back(network);
            batch[i]->Release();
          }
        }
        if (FAILED(hr))
          log_failure(*this, location(kSourceId, __LINE__), 5, "KvnWinNLMManager.ListNetworks.Next.fail", hr);
      }
    }
  }
  if (joined) CoUninitialize();
  return hr;
}

}  // namespace winnlm
