// The kernel object behind a token handle: its user's SID, whether it is an
// impersonation token, and its privilege table. Handles opened on the process
// token share one table, as they name one token; an impersonation token made
// from it starts with a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/security/detail/privilege_table.h"

namespace kvn::platform::detail {

class token_object final : public kernel_object {
 public:
  token_object(std::vector<std::uint8_t> user, bool impersonation, std::shared_ptr<privilege_table> privileges)
      : user_(std::move(user)), impersonation_(impersonation), privileges_(std::move(privileges)) {}
  object_kind kind() const override { return object_kind::token; }
  const std::vector<std::uint8_t>& user() const { return user_; }
  bool impersonation() const { return impersonation_; }
  privilege_table& privileges() const { return *privileges_; }
  // A new impersonation token of the same user with a copy of the privileges.
  std::shared_ptr<token_object> duplicate_for_impersonation() const {
    return std::make_shared<token_object>(user_, true, std::make_shared<privilege_table>(*privileges_));
  }

 private:
  std::vector<std::uint8_t> user_;
  bool impersonation_;
  std::shared_ptr<privilege_table> privileges_;
};

// The token object behind a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<token_object> token_from_handle(HANDLE token);

// The uid whose SID `sid` is (S-1-5-18 is root); false for other SIDs.
bool uid_for_sid(const std::uint8_t* sid, uid_t& uid);

}  // namespace kvn::platform::detail
