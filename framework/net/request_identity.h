// The request identity: who submits to the submit backend (installation GUID,
// account id, hardware identifier, edition, running version, kind of build),
// gathered anew for every payload submission.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Identity;

namespace kvn::vw {

struct IdentityInfo {
  std::string guid;                   // UTF-8
  std::string accountUid;             // UTF-8
  std::vector<std::uint8_t> hardwareId;  // 32 bytes
  std::int32_t edition = 0;
  std::int32_t runningVersion = 0;    // -1 when it could not be read
  std::int32_t appType = 0;           // 1 "Beta", 2 "Internal", else 0
};

// Gathers the identity: `guid` when not empty, else the installation's GUID; the
// edition and running version from the installation; the hardware identifier;
// the account id and the kind of build from the settings. Never fails: a missing
// source is logged and leaves its fallback.
IdentityInfo InitKorvaneIdentity(std::string guid);

// Fills the Identity message of a request: guid, account id and hardware id when
// not empty, edition and running version (4 bytes, least significant first) when
// not 0; nothing else.
void FillIdentity(const IdentityInfo& info, Identity& message);

}  // namespace kvn::vw
