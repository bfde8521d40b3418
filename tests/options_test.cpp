// The option check of the real installer: which arguments end the run with
// the usage text, which let it go on, and what a vanished reader does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support.h"

namespace {

const char kUsage[] =
    "\n"
    "Supported options:\n"
    "\t[--install_path=<DIR>]: To install Kavro Ondrel inside the <DIR> directory.\n"
    "\t[-h | --help]: To display this help message\n"
    "\n";
const char kInvalid[] =
    "\n"
    "Invalid option used.\n"
    "Supported options:\n"
    "\t[--install_path=<DIR>]: To install Kavro Ondrel inside the <DIR> directory.\n"
    "\t[-h | --help]: To display this help message\n"
    "\n";

struct Case {
  std::vector<std::string> args;
  int status;
  const char* out;  // nullptr: the check passes and the whole run goes on
  std::string argv0 = {};  // empty: the program's path
};

std::string Show(const Case& c) {
  std::string text = c.argv0.empty() ? "" : "argv0=" + c.argv0 + " ";
  for (const auto& a : c.args)
    text += "[" + a + "] ";
  return text;
}

// Decisive cases end at once; passing ones run the installer to its end (the
// tar child's ten-second sleep), all side by side.
TEST(OptionCheck, FirstDecisiveArgumentEndsTheRunWithTheRightTextAndStatus) {
  const std::vector<Case> cases = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-h", "bogus"}, 0, kUsage},
      {{"bogus", "-h"}, 1, kInvalid},
      {{"--install_path=a", "--help"}, 0, kUsage},
      {{"--install_path=a", "bogus"}, 1, kInvalid},
      {{"-H"}, 1, kInvalid},
      {{"--HELP"}, 1, kInvalid},
      {{"-help"}, 1, kInvalid},
      {{"---help"}, 1, kInvalid},
      {{"--h"}, 1, kInvalid},
      {{"help"}, 1, kInvalid},
      {{"--hel"}, 1, kInvalid},
      {{"-h=x"}, 1, kInvalid},
      {{"--help=x"}, 1, kInvalid},
      {{""}, 1, kInvalid},
      {{"--install_path="}, 1, kInvalid},
      {{"--install_path"}, 1, kInvalid},
      {{"--INSTALL_PATH=/a"}, 1, kInvalid},
      {{"-install_path=/a"}, 1, kInvalid},
      {{"x--install_path=/a"}, 1, kInvalid},
      {{"--lzma=/x"}, 1, kInvalid},
      {{"bogus"}, 1, kInvalid, "--help"},
      // The sample's INSTALL refuses to run without a directory, and the
      // launcher passes its status on.
      {{}, 2, nullptr},
      {{"--install_path=x"}, 0, nullptr},
      {{"--install_path=a", "--install_path=b"}, 0, nullptr},
  };
  // Decisive runs share a TMPDIR and a starting directory that must stay empty.
  kt::TempDir tmp, start, passTmp, passStart;
  std::vector<kt::RunSpec> specs;
  for (const Case& c : cases) {
    kt::RunSpec spec;
    spec.program = KAVRO_TESTS_SAMPLE;
    spec.args = c.args;
    spec.argv0 = c.argv0;
    spec.cwd = c.out != nullptr ? start.path() : passStart.path();
    spec.setEnv = {{"TMPDIR", c.out != nullptr ? tmp.path() : passTmp.path()}};
    specs.push_back(spec);
  }
  const std::vector<kt::RunResult> results = kt::RunAll(specs, 60);

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const kt::RunResult& r = results[i];
    SCOPED_TRACE(Show(c));
    EXPECT_EQ(r.termSignal, 0);
    EXPECT_EQ(r.exitCode, c.status);
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out.find("Supported options:"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Extracting files, please wait."), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(kt::ListTree(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(kt::ListTree(start.path()), std::vector<std::string>{});
}

// With SIGPIPE at its inherited default, a help text that can't be written
// ends the launcher by that signal: it must not claim success.
TEST(OptionCheck, UsageIntoAVanishedReaderEndsBySigpipe) {
  kt::TempDir tmp;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    dup2(fds[1], 1);
    close(fds[1]);
    setenv("TMPDIR", tmp.path().c_str(), 1);
    execl(KAVRO_TESTS_SAMPLE, KAVRO_TESTS_SAMPLE, "-h", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_EQ(kt::ListTree(tmp.path()), std::vector<std::string>{});
}

}  // namespace
