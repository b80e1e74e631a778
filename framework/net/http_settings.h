// The HTTP settings that every message handler owns, and the process-wide slot
// from which a new handler copies them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/tasklib/atomic_shared_ptr.h"

namespace kvn::net {

// A fixed name resolution (not supported by the WinHTTP handlers).
struct ResolveEntry {
  std::wstring Host;
  std::uint16_t Port = 0;
  std::wstring Address;
};

struct HttpSettings {
  // Fills the defaults, then copies every field from the process-wide slot when it
  // holds settings.
  HttpSettings();

  // Send and receive time-out of each WinHTTP session.
  std::int64_t TimeoutMs = 3600000;
  std::int64_t SecondValue = 15;
  std::wstring UserAgent = L"Korvane Antivirus";
  // 2 Basic, 3 Digest, 4 Negotiate, 5 NTLM; others set no server credentials.
  std::int32_t ServerAuthScheme = 0;
  std::wstring ServerUserName;
  std::wstring ServerPassword;
  std::vector<ResolveEntry> ResolveList;
  std::int32_t ThirdValue = 0;
  // Major version in the high byte: 0x100, 0x101 or 0x200.
  std::int32_t HttpVersion = 0x101;
  // Bit value 2: certificate revocation checking.
  std::uint64_t OptionFlags = 0;
  bool VerifyPeer = true;
  bool VerifyHost = true;
  bool FollowRedirects = true;
  std::int64_t FourthValue = 0;
  bool RequireSecureProtocols = false;
};

// The process-wide HTTP settings slot (lifetime singleton of longevity 10); empty
// at first.
kvn::tasklib::atomic_shared_ptr<HttpSettings>& GlobalHttpSettingsSlot();

}  // namespace kvn::net
