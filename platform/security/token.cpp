/*
 * Serves the token calls from shared token objects that callers reach through handles in the
 * handle table. A process token is built afresh from the effective uid at each open, while a
 * thread's impersonation token sits in a per-thread record. ImpersonateSelf and SetThreadToken put
 * a duplicate in that record, OpenThreadToken hands out what it holds and RevertToSelf empties it.
 * The SID functions at the end work on raw bytes in the layout that sid_for_uid writes.
 */
#include "platform/security/token.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "platform/base/detail/per_thread.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/registry/registry_users.h"
#include "platform/security/detail/token_object.h"
#include "platform/security/detail/token_sources.h"
#include "platform/threads/thread.h"
#include "platform/processes/waitable_process.h"

namespace kvn::platform {
namespace {

using detail::token_object;

// The impersonation token of a thread; only the thread itself reads or sets it. It
// stays through the main thread's exit, where exit handlers may still impersonate,
// revert or open the thread's token (per_thread.h).
struct thread_token {
  std::shared_ptr<token_object> token;
};

// For setting a token: get() makes the thread's record if needed, where the readers below use
// find().
std::shared_ptr<token_object>& own_thread_token() { return detail::per_thread<thread_token>::get().token; }

// The calling thread's token; null when it has none, without making a record for it.
std::shared_ptr<token_object> current_thread_token() {
  const thread_token* own = detail::per_thread<thread_token>::find();
  return own != nullptr ? own->token : nullptr;
}

void drop_thread_token() {
  if (thread_token* own = detail::per_thread<thread_token>::find()) own->token.reset();
}

// Least significant byte first, whatever the host's byte order: 18 becomes 18, 0, 0, 0.
void append_dword(std::vector<std::uint8_t>& sid, DWORD value) {
  for (int i = 0; i < 4; ++i) sid.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A null handle counts as the current thread; a real handle is matched by thread id.
bool is_current_thread(HANDLE thread) {
  if (thread == nullptr || thread == current_thread_pseudo_handle()) return true;
  auto object = handle_table::instance().get_as<thread_object>(thread);
  return object && object->id() == GetCurrentThreadId();
}

// Null has no shortcut here, unlike in is_current_thread. A real handle matches when it leads to
// the same object as process_object::current().
bool is_current_process(HANDLE process) {
  if (process == current_process_pseudo_handle()) return true;
  auto object = handle_table::instance().get_as<process_object>(process);
  return object && object == process_object::current();
}

HANDLE insert_token(std::shared_ptr<token_object> token) {
  return handle_table::instance().insert(std::move(token));
}

// The token object is new at each call, but its privilege table comes from process_privileges, so
// separately opened tokens of one uid are given the same table.
std::shared_ptr<token_object> process_token() {
  const uid_t uid = registry_effective_uid();
  return std::make_shared<token_object>(sid_for_uid(uid), false, detail::process_privileges(uid));
}

std::size_t sid_length(const std::uint8_t* sid) { return 8 + 4 * static_cast<std::size_t>(sid[1]); }

}  // namespace

std::vector<std::uint8_t> sid_for_uid(uid_t uid) {
  // Revision 1, the NT authority (5), then the sub-authorities.
  std::vector<std::uint8_t> sid{1, 0, 0, 0, 0, 0, 0, 5};
  if (uid == 0) {
    append_dword(sid, 18);
  } else {
    // The middle parts are constants, so a uid gives the same SID in every process; uid 1000 ends
    // in 2000. uid_for_sid reads this layout backwards, so the two must change together.
    for (DWORD part : {21u, 3263042126u, 2418353907u, 1820447390u, static_cast<DWORD>(1000u + uid)})
      append_dword(sid, part);
  }
  // The count of sub-authorities is known only now: 1 for root's 12 bytes, 5 for the 28 bytes of
  // others.
  sid[1] = static_cast<std::uint8_t>((sid.size() - 8) / 4);
  return sid;
}

HANDLE create_token_for_uid(uid_t uid) {
  return insert_token(std::make_shared<token_object>(sid_for_uid(uid), false, std::make_shared<detail::privilege_table>(uid)));
}

}  // namespace kvn::platform

using kvn::platform::handle_table;

BOOL OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!kvn::platform::is_current_process(process)) {
    auto other = kvn::platform::detail::other_process_token(process);
    // other_process_token has already set the last error.
    if (!other) return FALSE;
    *token = kvn::platform::insert_token(std::move(other));
    return TRUE;
  }
  *token = kvn::platform::insert_token(kvn::platform::process_token());
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!kvn::platform::is_current_thread(thread)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The handle shares the thread's own token object, so it stays usable after RevertToSelf drops
  // the thread's reference.
  auto own = kvn::platform::current_thread_token();
  if (!own) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  *token = kvn::platform::insert_token(std::move(own));
  return TRUE;
}

BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL) {
  kvn::platform::own_thread_token() = kvn::platform::process_token()->duplicate_for_impersonation();
  return TRUE;
}

BOOL SetThreadToken(PHANDLE thread, HANDLE token) {
  if (thread != nullptr && !kvn::platform::is_current_thread(*thread)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (token == nullptr) {
    kvn::platform::drop_thread_token();
    return TRUE;
  }
  auto object = handle_table::instance().get_as<kvn::platform::token_object>(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The thread gets its own duplicate, not the object behind the caller's handle.
  kvn::platform::own_thread_token() = object->duplicate_for_impersonation();
  return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  // Null has to be refused here, because SetThreadToken would take it as a request to end
  // impersonation and succeed.
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return SetThreadToken(nullptr, token);
}

BOOL RevertToSelf() {
  kvn::platform::drop_thread_token();
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS information_class, LPVOID information, DWORD length,
                         PDWORD return_length) {
  auto object = handle_table::instance().get_as<kvn::platform::token_object>(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (information_class != TokenUser) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const auto& sid = object->user();
  const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
  // Written before the buffer check, so a first call with a null buffer learns the size to
  // allocate. With a 16-byte TOKEN_USER and a 28-byte SID that is 44.
  if (return_length != nullptr) *return_length = needed;
  if (information == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(information);
  auto* sid_bytes = static_cast<std::uint8_t*>(information) + sizeof(TOKEN_USER);
  std::memcpy(sid_bytes, sid.data(), sid.size());
  // Points into the caller's own buffer, so the result is valid only while that buffer stays where
  // it is.
  user->User.Sid = sid_bytes;
  user->User.Attributes = 0;
  return TRUE;
}

BOOL IsValidSid(PSID sid) {
  if (sid == nullptr) return FALSE;
  const auto* bytes = static_cast<const std::uint8_t*>(sid);
  // The limit of 15 sub-authorities keeps the length that GetLengthSid derives to 68 bytes at
  // most.
  return bytes[0] == 1 && bytes[1] <= 15 ? TRUE : FALSE;
}

DWORD GetLengthSid(PSID sid) {
  if (!IsValidSid(sid)) return 0;
  return static_cast<DWORD>(kvn::platform::sid_length(static_cast<const std::uint8_t*>(sid)));
}

// FALSE has two meanings, told apart by the last error: ERROR_INVALID_SID for a malformed SID,
// ERROR_SUCCESS for two valid ones that differ.
BOOL EqualSid(PSID first, PSID second) {
  if (!IsValidSid(first) || !IsValidSid(second)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const DWORD length = GetLengthSid(first);
  // Lengths must agree before memcmp, which would otherwise read past the end of a shorter second
  // SID.
  if (length != GetLengthSid(second)) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return std::memcmp(first, second, length) == 0 ? TRUE : FALSE;
}
