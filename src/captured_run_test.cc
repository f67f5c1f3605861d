/*
 * Runs real programs through sh to check stream capture, the output cap, a death by signal
 * reported as -1, and a program missing from PATH.
 */
#include "captured_run.h"

#include <gtest/gtest.h>

namespace dorv {
namespace {

TEST(RunCaptured, CollectsBothStreamsAndTheExitStatus) {
  Result<CapturedRun> run =
      runCaptured({"sh", "-c", "printf out; printf err >&2; read x; echo \"[$x]\"; exit 3"});
  ASSERT_TRUE(run.ok()) << run.error().message();
  // read gets end of file from the null device, so x is empty.
  EXPECT_EQ(run->out, "out[]\n");  // standard input is the null device
  EXPECT_EQ(run->err, "err");
  EXPECT_EQ(run->exitStatus, 3);

  Result<CapturedRun> big = runCaptured({"head", "-c", "3000000", "/dev/zero"});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->out.size(), kMaxCapturedBytes);

  Result<CapturedRun> killed = runCaptured({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->exitStatus, -1);

  EXPECT_FALSE(runCaptured({"dorv-no-such-program"}).ok());
}

}  // namespace
}  // namespace dorv
