/*
 * Tests what happens when a task's procedure leaves its thread impersonating another user, and how
 * task names are cleaned for the report. The scenarios run in child processes that print the
 * thread's final state and the recorded dumps, and the parent compares those lines in order.
 */
#include "framework/tasklib/detail/impersonation_check.h"

#include <gtest/gtest.h>

#include "framework/core/tests/dump_recorder.h"
#include "framework/tasklib/task.h"
#include "framework/tasklib/tests/fake_task_processor.h"
#include "platform/registry/registry_users.h"
#include "platform/threads/thread.h"
#include "platform/security/token.h"
#include "testing/child_process.h"

namespace kvn::tasklib::detail {
namespace {

TEST(ImpersonationCheck, CleanedNameLosesStructClassAndColons) {
  struct Case {
    const char* name;
    const char* cleaned;
  };
  // The words are cut out wherever they occur, even inside other words, and their neighbouring
  // spaces stay. A double colon becomes one dot: "subclassed::structure" loses "class" and
  // "struct" and gives "subed.ure".
  const Case cases[] = {
      {"class kvn::tasklib::detail::task_with_proc<void, struct lambda>", " kvn.tasklib.detail.task_with_proc<void,  lambda>"},
      {"watcher", "watcher"},
      {"subclassed::structure", "subed.ure"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_task_name(c.name), c.cleaned) << c.name;
}

// Each scenario in its own process: the report is made once per process.
KVN_TEST_CHILD(impersonation_left_behind) {
  kvn::testing::dump_recorder recorder;
  auto processor = std::make_shared<kvn::tasklib::testing::fake_task_processor>();
  const std::string scenario = argv[1];
  // Any uid other than the process's own will do, so that the token stands for a different user.
  const uid_t other_uid = kvn::platform::registry_effective_uid() + 1;
  auto impersonate_other = [other_uid] {
    HANDLE other = kvn::platform::create_token_for_uid(other_uid);
    ImpersonateLoggedOnUser(other);
    CloseHandle(other);
  };
  if (scenario == "before") impersonate_other();  // the task starts impersonating
  // Two tasks behave the same way, so a second dump would show up if the report were not limited
  // to one per process.
  for (int i = 0; i < 2; ++i) {
    auto t = create_task(processor, nullptr, i == 0 ? "Outer::leaky" : "second", [&] {
      if (scenario == "other") impersonate_other();
      if (scenario == "self") ImpersonateSelf(SecurityImpersonation);
    });
    // Runs the task on this very thread, so whatever it leaves behind is visible to the check
    // after the loop.
    processor->run_next();
    t.get();
  }
  kvn::testing::child_say(is_thread_impersonating() ? "impersonating" : "reverted");
  for (const auto& dump : recorder.dumps()) kvn::testing::child_say("dump " + dump.message);
  kvn::testing::child_say("end");
  return 0;
}

TEST(ImpersonationCheck, ProcedureLeavingTheThreadImpersonatingIsRevertedAndReportedOnce) {
  struct Case {
    const char* scenario;
    std::vector<std::string> lines;
  };
  // Impersonating another user is reverted and reported under the first task's cleaned name;
  // impersonating oneself is reverted without a report. Impersonation that was in place before the
  // task started is left alone.
  const Case cases[] = {
      {"other", {"reverted", "dump Still Impersonated-Outer.leaky", "end"}},
      {"self", {"reverted", "end"}},
      {"before", {"impersonating", "end"}},
      {"none", {"reverted", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto child = kvn::testing::child_process::start("impersonation_left_behind", {c.scenario});
    // Reading through to "end" also proves that no further dump line was printed.
    for (const auto& line : c.lines) EXPECT_EQ(child.read_line(), line);
    EXPECT_EQ(child.wait(), 0);
  }
}

}  // namespace
}  // namespace kvn::tasklib::detail
