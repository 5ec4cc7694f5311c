#include "platform/process/process.hpp"

#include "support.hpp"

using namespace corlumo;
using namespace corlumo::testing;

TEST(Process, CapturesDiscardsAndSetsTheEnvironment) {
  process::Command cmd{"/bin/sh", {"-c", "printf out; printf err >&2; printf \"$CORLUMO_T_EXTRA\"; exit 7"}};
  cmd.stdout_mode = process::Stdio::Capture;
  cmd.stderr_mode = process::Stdio::Capture;
  cmd.env = {{"CORLUMO_T_EXTRA", "+extra"}};
  auto out = process::run(cmd);
  ASSERT_TRUE(out.started());
  EXPECT_EQ(out.exit_code, 7);
  EXPECT_EQ(out.stdout_data, "out+extra");
  EXPECT_EQ(out.stderr_data, "err");

  cmd.stderr_mode = process::Stdio::Discard;
  out = process::run(cmd);
  EXPECT_EQ(out.stdout_data, "out+extra");
  EXPECT_EQ(out.stderr_data, "");
}

TEST(Process, StdinModes) {
  // Discard: the child reads the end of input at once.
  process::Command cat{"cat", {}};
  cat.stdin_mode = process::Stdio::Discard;
  cat.stdout_mode = process::Stdio::Capture;
  auto out = process::run(cat);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_data, "");

  // HoldOpen: the input stays open (a read would wait) while the child runs.
  process::Command probe{"bash", {"-c", "if read -t 1 x; then echo data; else echo $?; fi"}};
  probe.stdin_mode = process::Stdio::HoldOpen;
  probe.stdout_mode = process::Stdio::Capture;
  out = process::run(probe);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.stdout_data, "data\n");
  EXPECT_NE(out.stdout_data, "1\n");  // 1 would be the end of input
}

TEST(Process, SignalAndStartFailure) {
  process::Command self_kill{"/bin/sh", {"-c", "kill -KILL $$"}};
  auto out = process::run(self_kill);
  ASSERT_TRUE(out.started());
  EXPECT_FALSE(out.exit_code.has_value());
  EXPECT_EQ(out.signal, SIGKILL);

  auto missing = process::run(process::Command{"corlumo-no-such-program-here", {}});
  EXPECT_EQ(missing.start_errno, ENOENT);
  EXPECT_FALSE(missing.exit_code.has_value());
  auto by_path = process::run(process::Command{"/nonexistent/dir/prog", {}});
  EXPECT_EQ(by_path.start_errno, ENOENT);
}

// A process that the child leaves behind with the output pipe open does not
// hold up the wait once the child itself has ended.
TEST(Process, ChildEndsWhileItsOwnChildHoldsThePipe) {
  process::Command cmd{"/bin/sh", {"-c", "sleep 30 2>/dev/null & echo $!; exit 4"}};
  cmd.stdin_mode = process::Stdio::Discard;
  cmd.stdout_mode = process::Stdio::Capture;
  auto start = std::chrono::steady_clock::now();
  auto out = process::run(cmd);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.exit_code, 4);
  pid_t left = static_cast<pid_t>(std::atol(out.stdout_data.c_str()));
  if (left > 0) ::kill(left, SIGKILL);
  EXPECT_LT(waited, std::chrono::seconds(20));
}
