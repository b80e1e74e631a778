// The Network List Manager: INetworkListManager and its networks, connections and
// enumerators, answered from /sys/class/net, the interfaces' addresses and the
// default routes (/proc/net/route, /proc/net/ipv6_route). One network and one
// connection per interface, the loopback included.
// Differences from Windows: names are the interfaces' names; ids are derived from
// them (stable across calls and processes); every network is public and outside a
// domain; the creation and connection times are the boot time; "NA_NetworkClass" is
// 2 (identified) for a connected network, 3 otherwise; Set* methods and events give
// E_NOTIMPL.
#pragma once

#include <string>
#include <vector>

#include "platform/net/com.h"

enum NLM_ENUM_NETWORK { NLM_ENUM_NETWORK_CONNECTED = 0x1, NLM_ENUM_NETWORK_DISCONNECTED = 0x2, NLM_ENUM_NETWORK_ALL = 0x3 };
enum NLM_CONNECTIVITY {
  NLM_CONNECTIVITY_DISCONNECTED = 0,
  NLM_CONNECTIVITY_IPV4_NOTRAFFIC = 0x1,
  NLM_CONNECTIVITY_IPV6_NOTRAFFIC = 0x2,
  NLM_CONNECTIVITY_IPV4_SUBNET = 0x10,
  NLM_CONNECTIVITY_IPV4_LOCALNETWORK = 0x20,
  NLM_CONNECTIVITY_IPV4_INTERNET = 0x40,
  NLM_CONNECTIVITY_IPV6_SUBNET = 0x100,
  NLM_CONNECTIVITY_IPV6_LOCALNETWORK = 0x200,
  NLM_CONNECTIVITY_IPV6_INTERNET = 0x400,
};
enum NLM_NETWORK_CATEGORY {
  NLM_NETWORK_CATEGORY_PUBLIC = 0,
  NLM_NETWORK_CATEGORY_PRIVATE = 1,
  NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED = 2,
};
enum NLM_DOMAIN_TYPE {
  NLM_DOMAIN_TYPE_NON_DOMAIN_NETWORK = 0,
  NLM_DOMAIN_TYPE_DOMAIN_NETWORK = 1,
  NLM_DOMAIN_TYPE_DOMAIN_AUTHENTICATED = 2,
};

struct IEnumVARIANT;
struct IErrorLog;
struct INetwork;
struct INetworkConnection;

struct IEnumNetworkConnections : IDispatch {
  virtual HRESULT get__NewEnum(IEnumVARIANT** enumerator) = 0;
  virtual HRESULT Next(ULONG count, INetworkConnection** connections, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumNetworkConnections** copy) = 0;

 protected:
  ~IEnumNetworkConnections() = default;
};

struct INetwork : IDispatch {
  virtual HRESULT GetName(BSTR* name) = 0;
  virtual HRESULT SetName(BSTR name) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;
  virtual HRESULT SetDescription(BSTR description) = 0;
  virtual HRESULT GetNetworkId(GUID* id) = 0;
  virtual HRESULT GetDomainType(NLM_DOMAIN_TYPE* type) = 0;
  virtual HRESULT GetNetworkConnections(IEnumNetworkConnections** connections) = 0;
  virtual HRESULT GetTimeCreatedAndConnected(DWORD* created_low, DWORD* created_high, DWORD* connected_low,
                                             DWORD* connected_high) = 0;
  virtual HRESULT get_IsConnectedToInternet(VARIANT_BOOL* connected) = 0;
  virtual HRESULT get_IsConnected(VARIANT_BOOL* connected) = 0;
  virtual HRESULT GetConnectivity(NLM_CONNECTIVITY* connectivity) = 0;
  virtual HRESULT GetCategory(NLM_NETWORK_CATEGORY* category) = 0;
  virtual HRESULT SetCategory(NLM_NETWORK_CATEGORY category) = 0;

 protected:
  ~INetwork() = default;
};

struct IEnumNetworks : IDispatch {
  virtual HRESULT get__NewEnum(IEnumVARIANT** enumerator) = 0;
  virtual HRESULT Next(ULONG count, INetwork** networks, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumNetworks** copy) = 0;

 protected:
  ~IEnumNetworks() = default;
};

struct INetworkConnection : IDispatch {
  virtual HRESULT GetNetwork(INetwork** network) = 0;
  virtual HRESULT get_IsConnectedToInternet(VARIANT_BOOL* connected) = 0;
  virtual HRESULT get_IsConnected(VARIANT_BOOL* connected) = 0;
  virtual HRESULT GetConnectivity(NLM_CONNECTIVITY* connectivity) = 0;
  virtual HRESULT GetConnectionId(GUID* id) = 0;
  virtual HRESULT GetAdapterId(GUID* id) = 0;
  virtual HRESULT GetDomainType(NLM_DOMAIN_TYPE* type) = 0;

 protected:
  ~INetworkConnection() = default;
};

struct INetworkListManager : IDispatch {
  virtual HRESULT GetNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks** networks) = 0;
  virtual HRESULT GetNetwork(GUID id, INetwork** network) = 0;
  virtual HRESULT GetNetworkConnections(IEnumNetworkConnections** connections) = 0;
  virtual HRESULT GetNetworkConnection(GUID id, INetworkConnection** connection) = 0;
  virtual HRESULT get_IsConnectedToInternet(VARIANT_BOOL* connected) = 0;
  virtual HRESULT get_IsConnected(VARIANT_BOOL* connected) = 0;
  virtual HRESULT GetConnectivity(NLM_CONNECTIVITY* connectivity) = 0;

 protected:
  ~INetworkListManager() = default;
};

struct IPropertyBag : IUnknown {
  virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* error_log) = 0;
  virtual HRESULT Write(LPCOLESTR name, VARIANT* value) = 0;

 protected:
  ~IPropertyBag() = default;
};

inline constexpr CLSID CLSID_NetworkListManager = {
    0xDCB00C01, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
inline constexpr IID IID_INetworkListManager = {
    0xDCB00000, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
inline constexpr IID IID_INetwork = {0xDCB00002, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
inline constexpr IID IID_IEnumNetworks = {0xDCB00003, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
inline constexpr IID IID_INetworkConnection = {
    0xDCB00005, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
inline constexpr IID IID_IEnumNetworkConnections = {
    0xDCB00006, 0x570F, 0x4A9B, {0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B}};
inline constexpr IID IID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

namespace kvn::platform {

// One interface as the Network List Manager sees it.
struct network_interface {
  std::string name;
  bool loopback = false;
  bool up = false;             // administratively up with a carrier (or "unknown" state)
  bool ipv4_address = false;
  bool ipv6_global = false;    // a global IPv6 address
  bool ipv6_any = false;       // any IPv6 address (link-local, loopback)
  bool ipv4_default_route = false;
  bool ipv6_default_route = false;
};

// The machine's interfaces, in /sys/class/net order (sorted by name).
std::vector<network_interface> network_interfaces();
// NLM_CONNECTIVITY flags of an interface.
DWORD connectivity_of(const network_interface& entry);

}  // namespace kvn::platform
