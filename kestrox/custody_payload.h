// The custody payload: a suspicious file that another component of the product
// queued for custody with a "*.submit" request file in a payload directory. The
// request's stored metadata is sent unchanged and, when the backend wants it, the
// file is uploaded. Requests are taken only from the product's own accounts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrox/payload.h"
#include "platform/base/win_types.h"
#include "platform/security/token.h"

namespace kvn::kestrox {

class CustodyPayload : public Payload {
 public:
  CustodyPayload(std::int32_t client_id, std::string metadata, std::wstring request_path, std::int64_t time);

  std::int32_t GetType() const override { return Custody; }
  std::int32_t GetSubType() const override { return 1; }
  std::int64_t GetTimestamp() const override { return time; }
  std::wstring GetName() const override { return requestPath; }
  std::int32_t GetMaxFailures() const override { return 3; }
  bool Submit() override;
  std::int32_t GetReadiness(bool force) override;
  void CollectContents() override { contentsCollected = true; }
  // Deletes the request file; the suspicious file is never deleted.
  void DeleteContent(const FileInfo& info) override;

  std::int64_t time;
  std::string metadata;
  std::wstring requestPath;
};

// The payloads of the valid, unexpired requests of every payload directory. Invalid,
// expired and refused requests are logged; invalid and expired ones are deleted.
// Throws kvn::exceptions::error 1805 "Payload directory not set" without directories.
std::vector<std::unique_ptr<CustodyPayload>> CreateCustodyPayloads();
// Deletes a request file inside a payload directory; throws kvn::exceptions::error 87
// "Attempted to delete payload outside payload directory." otherwise.
void DeleteSubmitFile(const std::wstring& path);
// Whether `path` lies inside `directory`: both made full paths ("." and ".."
// resolved), then compared component by component without case.
bool IsInsideDirectory(const std::wstring& path, const std::wstring& directory);
// Whether a request file of this owner is taken: the local system account, the
// Administrators group, or the account the reporter runs as.
bool IsTrustedRequestOwner(PSID owner);

}  // namespace kvn::kestrox
