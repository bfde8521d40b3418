// The build refuses an archive that could never install, naming the file and
// the reason, before any installer of it is linked.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support.h"

namespace {

// CMake wraps a long error message at its spaces, where the line breaks
// depend on how deep the tree is checked out; compare with each run of
// white space made one space.
std::string OneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space)
      line += c;
    else if (line.empty() || line.back() != ' ')
      line += ' ';
  }
  return line;
}

// An LZMA-alone header with this properties byte (8 MiB dictionary, no
// declared size), then `body` bytes.
std::string Header(unsigned char props, size_t body = 0) {
  std::string bytes(1, static_cast<char>(props));
  bytes += std::string("\x00\x00\x80\x00", 4);
  bytes += std::string(8, '\xff');
  return bytes + std::string(body, 'x');
}

struct CheckCase {
  const char* what;
  const char* kind;  // "folder" or "payload", as the build passes it
  // Makes the folder (holding KavroOndrel/) or the payload file at `path`.
  std::function<void(const std::string& path)> make;
  const char* reason;  // nullptr: accepted
};

void Folder(const std::string& dir) {
  kt::MakeDirs(dir + "/KavroOndrel");
  kt::WriteFile(dir + "/KavroOndrel/README", "read me\n");
}

TEST(ArchiveCheck, RefusesWhatCanNeverInstallAndNamesTheFileAndTheReason) {
  const auto install = [](mode_t mode) {
    return [mode](const std::string& dir) {
      Folder(dir);
      kt::WriteFile(dir + "/KavroOndrel/INSTALL", "#!/bin/sh\n", mode);
      chmod((dir + "/KavroOndrel/INSTALL").c_str(), mode);
    };
  };
  const auto payload = [](const std::string& bytes) {
    return [bytes](const std::string& path) { kt::WriteFile(path, bytes); };
  };
  const char* kMissing = "INSTALL: missing";
  const char* kNotExecutable = "INSTALL: not executable";
  const char* kEmpty = "0 bytes, shorter than the 13-byte header of an LZMA-alone stream";
  const char* kTwelve = "12 bytes, shorter than the 13-byte header of an LZMA-alone stream";
  const std::vector<CheckCase> cases = {
      {"no INSTALL", "folder", Folder, kMissing},
      {"INSTALL a link to nothing", "folder",
       [](const std::string& dir) {
         Folder(dir);
         symlink("gone", (dir + "/KavroOndrel/INSTALL").c_str());
       },
       kMissing},
      {"INSTALL mode 0644", "folder", install(0644), kNotExecutable},
      {"INSTALL mode 0655, all but its owner may run it", "folder", install(0655),
       kNotExecutable},
      {"INSTALL a directory", "folder",
       [](const std::string& dir) {
         Folder(dir);
         kt::MakeDirs(dir + "/KavroOndrel/INSTALL");
       },
       kNotExecutable},
      {"INSTALL mode 0700", "folder", install(0700), nullptr},
      {"INSTALL a link to an executable beside it", "folder",
       [install](const std::string& dir) {
         install(0755)(dir);
         rename((dir + "/KavroOndrel/INSTALL").c_str(), (dir + "/KavroOndrel/setup").c_str());
         symlink("setup", (dir + "/KavroOndrel/INSTALL").c_str());
       },
       nullptr},
      {"the sample", "folder",
       [](const std::string& dir) {
         kt::MakeDirs(dir);
         symlink(KAVRO_SOURCE_DIR "/payload/sample/KavroOndrel", (dir + "/KavroOndrel").c_str());
       },
       nullptr},
      {"no payload", "payload", [](const std::string&) {}, "the payload is missing"},
      {"an empty payload", "payload", payload(""), kEmpty},
      {"12 bytes", "payload", payload(Header(0x5d).substr(0, 12)), kTwelve},
      {"the header alone", "payload", payload(Header(0x5d)), nullptr},
      {"properties 225", "payload", payload(Header(225, 20)),
       "not an LZMA-alone stream: its properties byte 225 is above 224"},
      {"properties 255", "payload", payload(Header(255, 20)), "properties byte 255 is above 224"},
      {"properties 224: lc 8, lp 4, pb 4", "payload", payload(Header(224, 20)),
       "properties byte 224 gives lc 8 + lp 4, above 4"},
      {"properties 13: lc 4, lp 1", "payload", payload(Header(13, 20)),
       "properties byte 13 gives lc 4 + lp 1, above 4"},
      {"properties 4: lc 4", "payload", payload(Header(4, 20)), nullptr},
      {"properties 216: lp 4, pb 4", "payload", payload(Header(216, 20)), nullptr},
      {"properties 93: lc 3, lp 0, pb 2", "payload", payload(Header(0x5d, 20)), nullptr},
  };
  kt::TempDir scratch;
  std::vector<kt::RunSpec> specs;
  std::vector<std::string> paths;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = scratch / std::to_string(i);
    cases[i].make(path);
    paths.push_back(path);
    kt::RunSpec spec;
    spec.program = "/bin/sh";
    spec.args = {KAVRO_CHECK_ARCHIVE_SCRIPT, cases[i].kind, path};
    specs.push_back(spec);
  }
  const std::vector<kt::RunResult> results = kt::RunAll(specs);
  for (size_t i = 0; i < cases.size(); ++i) {
    const CheckCase& c = cases[i];
    const kt::RunResult& r = results[i];
    SCOPED_TRACE(c.what);
    if (c.reason == nullptr) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    const std::string named =
        std::string(c.kind) == "folder" ? paths[i] + "/KavroOndrel/INSTALL" : paths[i];
    EXPECT_EQ(r.err.rfind("check-archive: " + named + ": ", 0), 0u) << r.err;
    EXPECT_TRUE(kt::Contains(r.err, c.reason)) << r.err;
  }
}

// What a user meets: the product configured from a broken folder or payload.
// The build stops, naming the file and the reason, and leaves no installer;
// with the check switched off the same folder builds.
TEST(ArchiveCheck, TheBuildStopsBeforeTheInstallerIsLinked) {
  struct BuildCase {
    const char* what;
    std::vector<std::string> options;
    const char* said;  // nullptr: the build succeeds
  };
  kt::TempDir scratch;
  const std::string folder = scratch / "folder";
  Folder(folder);
  kt::WriteFile(folder + "/KavroOndrel/INSTALL", "#!/bin/sh\n", 0644);
  const std::string payload = scratch / "payload.lzma";
  kt::WriteFile(payload, Header(225, 20));
  const std::vector<BuildCase> cases = {
      {"INSTALL not executable", {"-DKAVRO_ARCHIVE_DIR=" + folder},
       "/folder/KavroOndrel/INSTALL: not executable"},
      {"a payload that isn't LZMA-alone", {"-DKAVRO_PAYLOAD=" + payload},
       "/payload.lzma: not an LZMA-alone stream"},
      {"no payload", {"-DKAVRO_PAYLOAD=" + scratch / "none.lzma"},
       "/none.lzma: the payload is missing"},
      {"the check switched off", {"-DKAVRO_ARCHIVE_DIR=" + folder, "-DKAVRO_CHECK_ARCHIVE=OFF"},
       nullptr},
  };
  std::vector<kt::RunSpec> specs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string build = scratch / ("build" + std::to_string(i));
    kt::RunSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c",
                 "build=$1 && shift && \"$0\" -B \"$build\" \"$@\" && "
                 "exec \"$0\" --build \"$build\" --target kavro-installer -j 2",
                 KAVRO_CMAKE, build, "-S", KAVRO_SOURCE_DIR, "-G", KAVRO_CMAKE_GENERATOR,
                 "-DCMAKE_BUILD_TYPE=Release", "-DCMAKE_C_COMPILER=" KAVRO_C_COMPILER,
                 "-DCMAKE_CXX_COMPILER=" KAVRO_CXX_COMPILER};
    if (std::string(KAVRO_TOOLCHAIN_FILE) != "")
      spec.args.push_back("-DCMAKE_TOOLCHAIN_FILE=" KAVRO_TOOLCHAIN_FILE);
    spec.args.insert(spec.args.end(), cases[i].options.begin(), cases[i].options.end());
    specs.push_back(spec);
  }
  const std::vector<kt::RunResult> results = kt::RunAll(specs, 200);
  for (size_t i = 0; i < cases.size(); ++i) {
    const BuildCase& c = cases[i];
    const kt::RunResult& r = results[i];
    SCOPED_TRACE(c.what);
    const bool built = kt::Exists(scratch / ("build" + std::to_string(i)) + "/kavro-installer");
    if (c.said == nullptr) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_TRUE(built);
      continue;
    }
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(kt::Contains(OneLine(r.out + r.err), c.said)) << r.out << r.err;
    EXPECT_FALSE(built);
  }
}

}  // namespace
