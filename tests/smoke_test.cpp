// The tests' own installer of the sample archive installs the sample.
#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

TEST(Sample, InstallsIntoTheDirectoryGivenAndLeavesNothingBehind) {
  kt::TempDir tmp, start;
  kt::RunSpec spec;
  spec.program = KAVRO_TESTS_SAMPLE;
  spec.args = {"--install_path=here"};
  spec.cwd = start.path();
  spec.setEnv = {{"TMPDIR", tmp.path()}};
  const kt::RunResult r = kt::Run(spec);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(kt::Exists(start / "here/sample-app/bin/kavro-hello"));
  EXPECT_NE(r.out.find("Installed the sample application into " + start.path() + "/here"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(kt::Workspaces(tmp.path()).empty());
  EXPECT_EQ(r.err, "");
}

}  // namespace
