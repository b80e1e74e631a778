// The accounts of the tests of other accounts: the owner of the machine folder and two
// other accounts, each in a session of its own (nobody, which has a name, and a uid with
// none), how a line names each, and how a program runs as one of them.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace kvn::other_accounts {

constexpr uid_t kOwner = 4242;

struct other_account {
  uid_t uid;
  const char* session;
};
constexpr other_account kOthers[] = {{65534, "3"}, {4243, "4"}};

// How a line names an account: its name, or its number where it has none.
inline std::string account_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// The words that run a program (appended after them) as `uid`, with that uid's group
// and no other. An account other than the owner runs it under umask 077, as a careful
// user would, so that what it makes is open only where the layer opens it.
inline std::vector<std::string> run_as_words(uid_t uid) {
  std::vector<std::string> words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid), "--clear-groups"};
  if (uid != kOwner) words.insert(words.end(), {"/bin/sh", "-c", "umask 077 && exec \"$0\" \"$@\""});
  return words;
}

}  // namespace kvn::other_accounts
