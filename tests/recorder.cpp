// Stands in for tar or the install script and records how it was started:
// its arguments, working directory, open descriptors and signal state, into
// $KAVRO_RECORD/<name>.<pid>, where name is the basename of argv[0] ("tar" or
// "INSTALL"). Lines are key=value, with "\" and newlines escaped.
//
// As "tar" it then runs the real tar with the same arguments (unless
// KAVRO_TAR_EXIT is set: then it exits with that status without reading). As
// anything else it exits with $KAVRO_SCRIPT_EXIT (default 0); with
// KAVRO_SCRIPT_READ set it first reads standard input to its end.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Basename(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = Basename(argv[0]);
  std::string record;
  for (int i = 0; i < argc; ++i)
    record += "argv=" + Escape(argv[i]) + "\n";
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr)
    record += "cwd=" + Escape(cwd) + "\n";
  // Descriptors, read before anything of ours is opened.
  for (int fd = 0; fd < 65536; ++fd) {
    if (fcntl(fd, F_GETFD) < 0)
      continue;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    record += "fd=" + std::to_string(fd) + " " + Escape(target) + "\n";
  }
  if (FILE* status = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof line, status) != nullptr)
      if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0 ||
          strncmp(line, "SigCgt:", 7) == 0) {
        line[strcspn(line, "\n")] = '\0';
        line[6] = '=';
        std::string value = line;
        value.erase(7, value.find_first_not_of(" \t", 7) - 7);
        record += value + "\n";
      }
    fclose(status);
  }
  if (const char* dir = getenv("KAVRO_RECORD")) {
    const std::string path = std::string(dir) + "/" + name + "." + std::to_string(getpid());
    if (FILE* out = fopen(path.c_str(), "w")) {
      fputs(record.c_str(), out);
      fclose(out);
    }
  }

  if (name == "tar") {
    if (const char* code = getenv("KAVRO_TAR_EXIT"))
      return atoi(code);
    execv("/usr/bin/tar", argv);
    execv("/bin/tar", argv);
    return 127;
  }
  if (getenv("KAVRO_SCRIPT_READ") != nullptr) {
    char buffer[4096];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
  }
  const char* code = getenv("KAVRO_SCRIPT_EXIT");
  return code != nullptr ? atoi(code) : 0;
}
