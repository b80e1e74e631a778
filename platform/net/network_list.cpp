// The Network List Manager's objects over the machine's interfaces.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/base/utf16.h"
#include "platform/net/netlistmgr.h"

namespace kvn::platform {

namespace {

// Builds a list of the machine's interfaces from /sys/class/net, getifaddrs and the route tables
// under /proc/net, and serves it through reference-counted COM-style objects. CoCreateInstance
// makes a manager, whose queries read the interfaces afresh and hand copies of the entries to the
// networks, connections and enumerators they create. Those objects report link state from their
// own copy, so a later change shows up only in objects obtained from a new manager query.
// connectivity_of turns an entry into flags for all of them, and ids are hashes of the interface
// name, so a lookup recomputes and compares them.
std::string read_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

}  // namespace

// Works in passes: the sysfs directory creates the entries, then addresses and routes are matched
// to them by name. A source that can't be opened leaves its fields at false instead of failing the
// call.
std::vector<network_interface> network_interfaces() {
  std::vector<network_interface> out;
  std::error_code error;
  // With the error_code overload, a directory that can't be opened gives an end iterator, so the
  // result is an empty list and not an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
    network_interface item;
    item.name = entry.path().filename().string();
    const std::string base = entry.path().string();
    // The file holds hexadecimal text such as 0x1003, whose 0x prefix strtoul accepts in base 16.
    // An unreadable file gives an empty line and so flags of 0: not up, not loopback.
    const unsigned long flags = std::strtoul(read_line(base + "/flags").c_str(), nullptr, 16);
    item.loopback = (flags & IFF_LOOPBACK) != 0;
    const std::string state = read_line(base + "/operstate");
    // "unknown" has to count as up because drivers that don't track the operational state report
    // it, the loopback among them.
    item.up = (flags & IFF_UP) != 0 && (state == "up" || state == "unknown");
    out.push_back(item);
  }
  // Directory order is unspecified, so sorting gives callers a repeatable order. It must come
  // before the passes below, which use pointers into the vector.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Returns a pointer into out, valid only while out is neither resized nor reordered. Names
  // without an entry give null, and the callers skip them.
  auto find = [&](const std::string& name) -> network_interface* {
    for (auto& item : out)
      if (item.name == name) return &item;
    return nullptr;
  };
  ifaddrs* addresses = nullptr;
  if (::getifaddrs(&addresses) == 0) {
    for (ifaddrs* a = addresses; a; a = a->ifa_next) {
      // getifaddrs may list an interface with a null ifa_addr, so this is checked before the
      // family is read.
      network_interface* item = a->ifa_addr ? find(a->ifa_name) : nullptr;
      if (item == nullptr) continue;
      if (a->ifa_addr->sa_family == AF_INET) item->ipv4_address = true;
      if (a->ifa_addr->sa_family == AF_INET6) {
        // Set for link-local and loopback addresses too, which lets connectivity_of tell an
        // interface with some IPv6 from one with none.
        item->ipv6_any = true;
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        if (!IN6_IS_ADDR_LINKLOCAL(&v6) && !IN6_IS_ADDR_LOOPBACK(&v6) && !IN6_IS_ADDR_SITELOCAL(&v6))
          item->ipv6_global = true;
      }
    }
    ::freeifaddrs(addresses);
  }
  // IPv4 default routes: destination 00000000 with mask 00000000.
  {
    std::ifstream routes("/proc/net/route");
    std::string line;
    // The first line holds the column titles.
    std::getline(routes, line);
    while (std::getline(routes, line)) {
      std::istringstream fields(line);
      std::string name, destination, gateway, flags, refcnt, use, metric, mask;
      if (!(fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
      if (destination == "00000000" && mask == "00000000")
        if (auto* item = find(name)) item->ipv4_default_route = true;
    }
  }
  // IPv6 default routes: ::/0 through a gateway or a device other than lo.
  {
    // Unlike the IPv4 table, this one has no title line, so reading starts with the first route.
    std::ifstream routes("/proc/net/ipv6_route");
    std::string line;
    while (std::getline(routes, line)) {
      std::istringstream fields(line);
      std::string destination, prefix, source, source_prefix, next_hop, metric, refcnt, use, flags, name;
      if (!(fields >> destination >> prefix >> source >> source_prefix >> next_hop >> metric >> refcnt >> use >>
            flags >> name))
        continue;
      const unsigned long route_flags = std::strtoul(flags.c_str(), nullptr, 16);
      // Addresses here are 32 hex digits without colons and the prefix length is two hex digits,
      // so ::/0 is 32 zeros with "00". Reject routes are passed over because they refuse traffic
      // instead of carrying it.
      if (destination == std::string(32, '0') && prefix == "00" && (route_flags & 0x200) == 0)  // not RTF_REJECT
        if (auto* item = find(name); item && !item->loopback) item->ipv6_default_route = true;
    }
  }
  return out;
}

DWORD connectivity_of(const network_interface& entry) {
  // Addresses and routes can remain configured on a link that is down, so this test comes before
  // them.
  if (!entry.up) return NLM_CONNECTIVITY_DISCONNECTED;
  DWORD flags = 0;
  // A default route without an address doesn't count as internet access; such an interface falls
  // through to the no-traffic flag.
  if (entry.ipv4_default_route && entry.ipv4_address) {
    flags |= NLM_CONNECTIVITY_IPV4_INTERNET;
  } else if (entry.ipv4_address) {
    flags |= entry.loopback ? NLM_CONNECTIVITY_IPV4_SUBNET : NLM_CONNECTIVITY_IPV4_LOCALNETWORK;
  } else {
    flags |= NLM_CONNECTIVITY_IPV4_NOTRAFFIC;
  }
  if (entry.ipv6_default_route && entry.ipv6_global) {
    flags |= NLM_CONNECTIVITY_IPV6_INTERNET;
  } else if (entry.ipv6_global) {
    flags |= NLM_CONNECTIVITY_IPV6_LOCALNETWORK;
  } else if (entry.ipv6_any) {
    flags |= NLM_CONNECTIVITY_IPV6_SUBNET;
  } else {
    flags |= NLM_CONNECTIVITY_IPV6_NOTRAFFIC;
  }
  return flags;
}

}  // namespace kvn::platform

namespace {

using kvn::platform::network_interface;

// A stable GUID from a text (two FNV-1a 64-bit hashes), marked as a name-based id.
GUID guid_of(const std::string& text) {
  auto fnv = [&](std::uint64_t seed) {
    std::uint64_t h = seed;
    for (unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return h;
  };
  // The second hash is seeded from the first, so the two halves differ although they cover the
  // same text.
  const std::uint64_t a = fnv(14695981039346656037ull), b = fnv(a ^ 0x9E3779B97F4A7C15ull);
  GUID g;
  g.Data1 = static_cast<std::uint32_t>(a >> 32);
  g.Data2 = static_cast<std::uint16_t>(a >> 16);
  // The top four bits are replaced by version 5: low bits 0xABCD become 0x5BCD.
  g.Data3 = static_cast<std::uint16_t>((a & 0x0FFF) | 0x5000);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  // The top two bits are set to binary 10, the RFC 4122 variant: 0xFF becomes 0xBF.
  g.Data4[0] = static_cast<std::uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

// Scans /proc/stat word by word until "btime", whose value is the boot time in seconds since 1970.
FILETIME boot_time() {
  std::ifstream stat("/proc/stat");
  std::string key;
  long long seconds = 0;
  while (stat >> key) {
    if (key == "btime") {
      stat >> seconds;
      break;
    }
  }
  // FILETIME counts 100 ns ticks from 1601, hence the 11644473600 seconds between the epochs and
  // the factor of ten million. If btime isn't found, seconds stays 0 and the result is 1 January
  // 1970: 116444736000000000 ticks, or high 0x019DB1DE and low 0xD53E8000.
  const ULONGLONG ticks = (static_cast<ULONGLONG>(seconds) + 11644473600ull) * 10000000ull;
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Reference counting shared by every object; `Self` answers QueryInterface.
template <typename Interface>
class com_object : public Interface {
 public:
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The count is kept in a local because the object may be gone after the delete, and because
    // rereading the atomic could return another thread's change.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

 protected:
  // Virtual so that the delete in Release runs the derived destructor, and protected so that
  // outside code has to go through Release.
  virtual ~com_object() = default;
  // Shared core of QueryInterface: own is the derived object's main interface. A match adds a
  // reference the caller must release; a failed match nulls the output.
  HRESULT answer(REFIID iid, REFIID own, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == own || iid == IID_IUnknown || iid == IID_IDispatch) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

 private:
  // Starts at 1, so whoever calls new already owns a reference and must not add another before
  // handing the object out.
  std::atomic<ULONG> references_{1};
};

// VARIANT_TRUE is -1, not 1, so flag tests go through here: a masked value such as 0x40 first
// becomes true and then VARIANT_TRUE.
VARIANT_BOOL vbool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

class network;

class connection final : public com_object<INetworkConnection> {
 public:
  explicit connection(network_interface entry) : entry_(std::move(entry)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return answer(iid, IID_INetworkConnection, object); }
  HRESULT GetNetwork(INetwork** out) override;
  HRESULT get_IsConnectedToInternet(VARIANT_BOOL* out) override {
    if (!out) return E_POINTER;
    *out = vbool(kvn::platform::connectivity_of(entry_) & (NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET));
    return S_OK;
  }
  HRESULT get_IsConnected(VARIANT_BOOL* out) override {
    if (!out) return E_POINTER;
    *out = vbool(entry_.up);
    return S_OK;
  }
  HRESULT GetConnectivity(NLM_CONNECTIVITY* out) override {
    if (!out) return E_POINTER;
    *out = static_cast<NLM_CONNECTIVITY>(kvn::platform::connectivity_of(entry_));
    return S_OK;
  }
  // One interface has one connection, so the adapter's id serves for both. The manager's
  // GetNetworkConnection matches this same id.
  HRESULT GetConnectionId(GUID* out) override { return GetAdapterId(out); }
  HRESULT GetAdapterId(GUID* out) override {
    if (!out) return E_POINTER;
    *out = guid_of("adapter:" + entry_.name);
    return S_OK;
  }
  HRESULT GetDomainType(NLM_DOMAIN_TYPE* out) override {
    if (!out) return E_POINTER;
    *out = NLM_DOMAIN_TYPE_NON_DOMAIN_NETWORK;
    return S_OK;
  }

 private:
  network_interface entry_;
};

// Walks a fixed copy of entries and creates an Object for an entry when it is handed out. Because
// nothing is cached, two passes over the same entry return distinct objects with equal ids.
template <typename Enumerator, typename Item, typename Object>
class enumerator final : public com_object<Enumerator> {
 public:
  enumerator(std::vector<network_interface> entries, REFIID own) : entries_(std::move(entries)), own_(own) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return this->answer(iid, own_, object); }
  HRESULT get__NewEnum(IEnumVARIANT**) override { return E_NOTIMPL; }
  // Returns S_FALSE when fewer than count items were left. With three entries, Next(2) gives two
  // and S_OK, then Next(2) gives one and S_FALSE. Slots beyond the fetched number aren't written,
  // and the caller releases the objects received.
  HRESULT Next(ULONG count, Item** items, ULONG* fetched) override {
    if (items == nullptr) return E_POINTER;
    ULONG n = 0;
    for (; n < count && position_ < entries_.size(); ++n) items[n] = new Object(entries_[position_++]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // Clamped to the end so that position_ never passes entries_.size().
    position_ = std::min<std::size_t>(entries_.size(), position_ + count);
    return position_ < entries_.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(Enumerator** copy) override {
    if (copy == nullptr) return E_POINTER;
    // The copy gets its own entries and continues from the current position; afterwards the two
    // advance independently.
    auto* made = new enumerator(entries_, own_);
    made->position_ = position_;
    *copy = made;
    return S_OK;
  }

 private:
  std::vector<network_interface> entries_;
  // Held by value, since the constructor receives a reference whose target might not outlive this
  // object.
  IID own_;
  std::size_t position_ = 0;
};

using connection_enumerator = enumerator<IEnumNetworkConnections, INetworkConnection, connection>;

// Has two interface bases, each with its own IUnknown part, while the reference count lives in the
// com_object base alone.
class network final : public com_object<INetwork>, public IPropertyBag {
 public:
  explicit network(network_interface entry) : entry_(std::move(entry)) {}
  // Overrides AddRef for both bases, so references taken through IPropertyBag and INetwork share
  // one counter. Release below does the same.
  ULONG AddRef() override { return com_object<INetwork>::AddRef(); }
  ULONG Release() override { return com_object<INetwork>::Release(); }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    // The property bag is handled here because answer can return only the INetwork side. The cast
    // moves the pointer to the other base, and IUnknown requests still go to answer, which keeps
    // the object's identity pointer the same.
    if (object && iid == IID_IPropertyBag) {
      *object = static_cast<IPropertyBag*>(this);
      AddRef();
      return S_OK;
    }
    return answer(iid, IID_INetwork, object);
  }
  HRESULT GetName(BSTR* out) override { return text(entry_.name, out); }
  HRESULT SetName(BSTR) override { return E_NOTIMPL; }
  HRESULT GetDescription(BSTR* out) override {
    return text(entry_.loopback ? "Loopback " + entry_.name : "Interface " + entry_.name, out);
  }
  HRESULT SetDescription(BSTR) override { return E_NOTIMPL; }
  HRESULT GetNetworkId(GUID* out) override {
    if (!out) return E_POINTER;
    *out = guid_of("network:" + entry_.name);
    return S_OK;
  }
  HRESULT GetDomainType(NLM_DOMAIN_TYPE* out) override {
    if (!out) return E_POINTER;
    *out = NLM_DOMAIN_TYPE_NON_DOMAIN_NETWORK;
    return S_OK;
  }
  HRESULT GetNetworkConnections(IEnumNetworkConnections** out) override {
    // The enumerator holds just this network's entry, so it yields a single connection built from
    // the same snapshot.
    if (!out) return E_POINTER;
    *out = new connection_enumerator({entry_}, IID_IEnumNetworkConnections);
    return S_OK;
  }
  HRESULT GetTimeCreatedAndConnected(DWORD* created_low, DWORD* created_high, DWORD* connected_low,
                                     DWORD* connected_high) override {
    if (!created_low || !created_high || !connected_low || !connected_high) return E_POINTER;
    const FILETIME boot = boot_time();
    *created_low = *connected_low = boot.dwLowDateTime;
    *created_high = *connected_high = boot.dwHighDateTime;
    return S_OK;
  }
  HRESULT get_IsConnectedToInternet(VARIANT_BOOL* out) override {
    if (!out) return E_POINTER;
    *out = vbool(kvn::platform::connectivity_of(entry_) & (NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET));
    return S_OK;
  }
  HRESULT get_IsConnected(VARIANT_BOOL* out) override {
    if (!out) return E_POINTER;
    *out = vbool(entry_.up);
    return S_OK;
  }
  HRESULT GetConnectivity(NLM_CONNECTIVITY* out) override {
    if (!out) return E_POINTER;
    *out = static_cast<NLM_CONNECTIVITY>(kvn::platform::connectivity_of(entry_));
    return S_OK;
  }
  HRESULT GetCategory(NLM_NETWORK_CATEGORY* out) override {
    if (!out) return E_POINTER;
    *out = NLM_NETWORK_CATEGORY_PUBLIC;
    return S_OK;
  }
  HRESULT SetCategory(NLM_NETWORK_CATEGORY) override { return E_NOTIMPL; }

  // The property bag: "NA_NetworkClass" only, read as an unsigned integer.
  HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
    if (name == nullptr || value == nullptr) return E_POINTER;
    if (std::wstring_view(name) != L"NA_NetworkClass") return E_INVALIDARG;
    // The type is taken from the caller's variant before VariantClear resets it. VT_EMPTY means no
    // preference and gives VT_UINT; types other than the four 32-bit integer ones are refused with
    // the variant left untouched.
    const VARTYPE wanted = value->vt == VT_EMPTY ? VT_UINT : value->vt;
    if (wanted != VT_UINT && wanted != VT_UI4 && wanted != VT_I4 && wanted != VT_INT) return DISP_E_TYPEMISMATCH;
    VariantClear(value);
    value->vt = wanted;
    // The four accepted types share the same 32 bits of the union, so this one store serves them
    // all.
    value->uintVal = entry_.up ? 2u : 3u;
    return S_OK;
  }
  HRESULT Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }

 private:
  static HRESULT text(const std::string& value, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocString(kvn::platform::from_utf8(value).c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  network_interface entry_;
};

// Defined here and not in the class because creating a network needs its complete type, which in
// turn uses the connection enumerator.
HRESULT connection::GetNetwork(INetwork** out) {
  if (!out) return E_POINTER;
  *out = new network(entry_);
  return S_OK;
}

using network_enumerator = enumerator<IEnumNetworks, INetwork, network>;

class manager final : public com_object<INetworkListManager> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override { return answer(iid, IID_INetworkListManager, object); }
  HRESULT GetNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks** out) override {
    if (!out) return E_POINTER;
    *out = new network_enumerator(select(flags), IID_IEnumNetworks);
    return S_OK;
  }
  HRESULT GetNetwork(GUID id, INetwork** out) override {
    if (!out) return E_POINTER;
    for (const auto& entry : kvn::platform::network_interfaces()) {
      // Ids can't be turned back into names, so the id of each current interface is recomputed
      // until one matches. An id whose interface has gone gives null and E_INVALIDARG.
      if (guid_of("network:" + entry.name) == id) {
        *out = new network(entry);
        return S_OK;
      }
    }
    *out = nullptr;
    return E_INVALIDARG;
  }
  HRESULT GetNetworkConnections(IEnumNetworkConnections** out) override {
    if (!out) return E_POINTER;
    *out = new connection_enumerator(kvn::platform::network_interfaces(), IID_IEnumNetworkConnections);
    return S_OK;
  }
  HRESULT GetNetworkConnection(GUID id, INetworkConnection** out) override {
    if (!out) return E_POINTER;
    for (const auto& entry : kvn::platform::network_interfaces()) {
      if (guid_of("adapter:" + entry.name) == id) {
        *out = new connection(entry);
        return S_OK;
      }
    }
    *out = nullptr;
    return E_INVALIDARG;
  }
  HRESULT get_IsConnectedToInternet(VARIANT_BOOL* out) override {
    if (!out) return E_POINTER;
    *out = vbool(all() & (NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET));
    return S_OK;
  }
  HRESULT get_IsConnected(VARIANT_BOOL* out) override {
    if (!out) return E_POINTER;
    bool any = false;
    // The loopback is left out, otherwise a machine with no other link would count as connected.
    // The loopback's own network object still reports itself as connected when up.
    for (const auto& entry : kvn::platform::network_interfaces()) any = any || (entry.up && !entry.loopback);
    *out = vbool(any);
    return S_OK;
  }
  HRESULT GetConnectivity(NLM_CONNECTIVITY* out) override {
    if (!out) return E_POINTER;
    *out = static_cast<NLM_CONNECTIVITY>(all());
    return S_OK;
  }

 private:
  // The two flag bits are tested separately, so NLM_ENUM_NETWORK_ALL (0x3) takes both groups and 0
  // gives an empty list.
  static std::vector<network_interface> select(NLM_ENUM_NETWORK flags) {
    std::vector<network_interface> out;
    for (auto& entry : kvn::platform::network_interfaces()) {
      if ((entry.up && (flags & NLM_ENUM_NETWORK_CONNECTED)) || (!entry.up && (flags & NLM_ENUM_NETWORK_DISCONNECTED)))
        out.push_back(entry);
    }
    return out;
  }
  // Joins the flags of the interfaces other than the loopback, so bits from different links can
  // appear together: 0x42 from one and 0x120 from another give 0x162. With none up the result is
  // 0, which is NLM_CONNECTIVITY_DISCONNECTED.
  static DWORD all() {
    DWORD flags = 0;
    for (const auto& entry : kvn::platform::network_interfaces())
      if (!entry.loopback) flags |= kvn::platform::connectivity_of(entry);
    return flags;
  }
};

}  // namespace

HRESULT CoCreateInstance(REFGUID class_id, IUnknown* outer, DWORD, REFIID iid, LPVOID* object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  if (!(class_id == CLSID_NetworkListManager)) return REGDB_E_CLASSNOTREG;
  auto* made = new manager();
  const HRESULT hr = made->QueryInterface(iid, object);
  // Drops the creation reference. If QueryInterface succeeded, the count goes from 2 to 1 and the
  // caller owns the object; if it failed, it goes from 1 to 0 and the manager is deleted.
  made->Release();
  return hr;
}
