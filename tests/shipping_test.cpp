// The installers as they ship: one static, stripped executable, which needs
// of the machine it runs on no more than a kernel, a shell and a tar.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

// readelf's dynamic section, program headers and section headers of a file.
std::string ElfHeaders(const std::string& path) {
  kt::RunSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "exec readelf -d -l -S -W \"$0\"", path};
  const kt::RunResult r = kt::Run(spec);
  EXPECT_EQ(r.exitCode, 0) << "readelf " << path << ": " << r.err;
  return r.out;
}

constexpr bool kStaticInstallers = KAVRO_STATIC_INSTALLERS;
const char kDynamic[] = "this build links its installers dynamically (KAVRO_STATIC=OFF)";

TEST(Shipping, TheInstallersNeedNoSharedLibraryAndCarryNoSymbolTable) {
  if (!kStaticInstallers)
    GTEST_SKIP() << kDynamic;
  for (const std::string installer : {KAVRO_INSTALLER, KAVRO_TESTS_SAMPLE}) {
    SCOPED_TRACE(installer);
    const std::string headers = ElfHeaders(installer);
    ASSERT_TRUE(kt::Contains(headers, "Section Headers:")) << headers;
    EXPECT_FALSE(kt::Contains(headers, "(NEEDED)")) << headers;
    EXPECT_FALSE(kt::Contains(headers, "program interpreter")) << headers;
    EXPECT_FALSE(kt::Contains(headers, " .symtab ")) << headers;
  }
}

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  kt::WriteFile(to, kt::ReadFile(from), mode);
  ASSERT_EQ(chmod(to.c_str(), mode), 0) << to;
}

// The errno of chroot into `root` in a child, or 0 when it is allowed.
int ChrootRefusal(const std::string& root) {
  const pid_t pid = fork();
  if (pid == 0)
    _exit(chroot(root.c_str()) == 0 ? 0 : errno);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return EPERM;
  return WEXITSTATUS(status);
}

// Inside a root that holds a static busybox (as sh, tar, gzip and the two
// commands the sample's INSTALL calls besides), an empty /tmp and a starting
// directory, and nothing else: no C library, no liblzma, no loader.
TEST(Shipping, InstallsTheSampleInARootHoldingNothingButAStaticBusybox) {
  if (!kStaticInstallers)
    GTEST_SKIP() << kDynamic;
  std::string busybox;
  for (const char* candidate : {"/bin/busybox", "/usr/bin/busybox"})
    if (busybox.empty() && access(candidate, X_OK) == 0)
      busybox = candidate;
  if (busybox.empty() || kt::Contains(ElfHeaders(busybox), "program interpreter"))
    GTEST_SKIP() << "needs a static busybox (Debian's busybox-static)";

  kt::TempDir root;
  if (const int refusal = ChrootRefusal(root.path()); refusal != 0)
    GTEST_SKIP() << "chroot is not allowed here: " << strerror(refusal);

  kt::MakeDirs(root / "bin");
  CopyFile(busybox, root / "bin/busybox", 0755);
  for (const char* applet : {"sh", "tar", "gzip", "mkdir", "dirname"})
    ASSERT_EQ(symlink("busybox", (root / "bin/" + applet).c_str()), 0) << applet;
  kt::MakeDirs(root / "tmp");
  ASSERT_EQ(chmod((root / "tmp").c_str(), 01777), 0);
  kt::MakeDirs(root / "start");
  CopyFile(KAVRO_TESTS_SAMPLE, root / "kavro-installer", 0755);

  // chroot is looked up on the test's own PATH; the installer gets /bin.
  kt::RunSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c",
               "chroot=$(command -v chroot) && PATH=/bin exec \"$chroot\" \"$0\" "
               "/bin/sh -c 'cd /start && exec /kavro-installer --install_path=app'",
               root.path()};
  spec.unsetEnv = {"TMPDIR"};
  const kt::RunResult r = kt::Run(spec);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(kt::Contains(r.out, "Installed the sample application into /start/app/sample-app"))
      << r.out;
  EXPECT_EQ(r.err, "");
  struct stat hello;
  ASSERT_EQ(stat((root / "start/app/sample-app/bin/kavro-hello").c_str(), &hello), 0);
  EXPECT_NE(hello.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(kt::ListTree(root / "tmp"), std::vector<std::string>{});
}

}  // namespace
