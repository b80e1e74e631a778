/*
 * Finds a thread that still carries an impersonation token and puts it back on the process's
 * token. The user SIDs of both tokens are compared, and a difference leads to a dump request the
 * first time in the process, while the revert happens on each call that finds a thread token.
 * Scope objects close the handles and revert the thread, so a thrown read error skips neither.
 */
#include "framework/tasklib/detail/impersonation_check.h"

#include <atomic>
#include <cstdint>

#include "framework/core/dump_request.h"
#include "framework/core/exceptions.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/threads/thread.h"
#include "platform/security/token.h"
#include "platform/processes/waitable_process.h"

namespace kvn::tasklib::detail {
namespace {

std::atomic<bool> impersonation_reported{false};

// Closes a token handle when it goes.
class token_handle {
 public:
  token_handle() = default;
  ~token_handle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  token_handle(const token_handle&) = delete;
  token_handle& operator=(const token_handle&) = delete;
  // For a single use: filling it again would overwrite the first handle without closing it.
  PHANDLE out() { return &handle_; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// The token's user SID into `buffer` (84 bytes, as the largest user SID needs).
PSID read_user(HANDLE token, std::uint8_t (&buffer)[84]) {
  DWORD returned = 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &returned))
    throw kvn::exceptions::error(static_cast<int>(GetLastError()), "GetTokenInformation TokenUser failed");
  // The SID lies inside `buffer` and is valid only as long as that array, so each token needs its
  // own.
  return reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so text joined by a removal is not matched again:
  // taking "class" out of "clclassass" leaves "class". `from` must not be empty, or the loop would
  // not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

bool is_thread_impersonating() {
  token_handle token;
  // A token that can't be opened for another reason also reads as false.
  return OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, token.out()) != FALSE;
}

std::string clean_task_name(std::string name) {
  // Matches inside words go too, and spaces stay: "class kvn::subclass_job" becomes "
  // kvn.sub_job".
  replace_all(name, "struct", "");
  replace_all(name, "class", "");
  replace_all(name, "::", ".");
  return name;
}

void check_not_impersonated(const std::string& name) {
  token_handle thread_token;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | READ_CONTROL, FALSE, thread_token.out())) return;
  // Whatever happens below, the thread leaves with the process's own token.
  struct revert_on_exit {
    ~revert_on_exit() { RevertToSelf(); }
  } revert;

  // Stays true when the process token can't be opened, so that case is reported like a different
  // user.
  bool different = true;
  token_handle process_token;
  alignas(TOKEN_USER) std::uint8_t thread_user[84];
  alignas(TOKEN_USER) std::uint8_t process_user[84];
  PSID thread_sid = read_user(thread_token.get(), thread_user);
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | READ_CONTROL, process_token.out()))
    different = !EqualSid(thread_sid, read_user(process_token.get(), process_user));

  // The flag is exchanged only after a difference was found, so impersonating the same user does
  // not use up the one report. The dump is requested before the revert, which waits for the end of
  // the scope.
  if (different && !impersonation_reported.exchange(true)) {
    std::string message = "Still Impersonated";
    const std::string cleaned = clean_task_name(name);
    if (!cleaned.empty()) message += "-" + cleaned;
    kvn::exceptions::request_dump(kvn::exceptions::dump_reason_standard, message.c_str());
  }
}

}  // namespace kvn::tasklib::detail
