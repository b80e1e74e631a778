// The networks the Network List Manager knows, read into plain records, and the
// indented text block of each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/log/ilogger.h"
#include "framework/log/logging_base.h"
#include "platform/base/win_types.h"
#include "platform/net/netlistmgr.h"

namespace winnlm {

// One network. A copy shares the logger and copies everything else.
class KvnWinNLMNetwork : public kvn::log::logging_base {
 public:
  struct Connection {
    GUID AdapterId{};
    GUID ConnectionId{};
    LONG Connectivity = 0;
    LONG DomainType = 0;
    GUID NetworkId{};
    bool IsConnected = false;
    bool IsConnectedToInternet = false;
  };

  explicit KvnWinNLMNetwork(std::shared_ptr<kvn::log::ILogger> logger);

  // Reads the network's fields from `network`: S_OK when every step succeeded,
  // otherwise the failing step's HRESULT (logged), with what was read before it
  // (a failing connection resets the whole record).
  HRESULT InitFromInterface(INetwork* network);
  // Appends the network's text block (lines ended by "\n") to `text`.
  void AppendText(std::wstring& text) const;

  GUID NetworkId{};
  std::wstring Name;
  std::wstring Description;
  LONG DomainType = 0;
  ULONG NetworkClass = 1;
  LONG Connectivity = 0;
  std::uint8_t Category = 255;
  DWORD TimeCreated[2] = {0, 0};
  DWORD TimeConnected[2] = {0, 0};
  GUID AdapterId{};
  std::vector<Connection> Connections;
  bool IsConnected = false;
  bool IsConnectedToInternet = false;

 private:
  void Reset();
  HRESULT ReadConnection(INetworkConnection* connection, Connection& out) const;
};

// The reader: its tag and logger are the creator's.
class KvnWinNLMManager : public kvn::log::logging_base {
 public:
  KvnWinNLMManager(const char* tag, std::shared_ptr<kvn::log::ILogger> logger);

  // Clears `networks` and fills it with every network (connected or not) that
  // reads without failure. Never throws for COM failures: a negative HRESULT when
  // the manager can't be created or enumerated (logged at level 5); otherwise the
  // enumerator's last result (S_OK or S_FALSE when it ended normally).
  HRESULT ListNetworks(std::vector<KvnWinNLMNetwork>& networks);
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::wstring GuidText(const GUID& guid);

}  // namespace winnlm
