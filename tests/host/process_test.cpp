// Process services: threads with one argument, the command line, unload procedures, the version
// text and the path splitter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "host/host.h"

using host::Usual;

namespace {

TEST(Process, ThreadGetsItsArgument) {
  std::atomic<int> got{0};
  host::Thread t = host::StartThread([&](Usual a) { got = a.GetLong(); }, Usual(41));
  t.Join();
  EXPECT_EQ(got, 41);
  EXPECT_FALSE(t.Joinable());

  Usual seen;
  host::Thread b = host::StartThread(host::MakeBlock([&](host::Args a) {
                                       seen = a[0];
                                       return Usual();
                                     }),
                                     Usual("block arg"));
  b.Join();
  EXPECT_EQ(seen.GetString(), "block arg");
}

TEST(Process, ErrorInThreadStaysInThatThread) {
  testing::internal::CaptureStderr();
  host::Thread t = host::StartThread([](Usual) { host::RaiseError(host::EG_ARG, "in thread"); }, Usual());
  t.Join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("in thread"), std::string::npos);
}

TEST(Process, CommandLine) {
  std::vector<std::string> own = host::CommandArgs();
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own[0].find("host_tests"), std::string::npos);
  const char* argv[] = {"prog", "/AUTOMATION", "two words"};
  host::SetCommandLine(3, argv);
  EXPECT_EQ(host::CommandLine(), "prog /AUTOMATION \"two words\"");
  EXPECT_EQ(host::CommandArgs().size(), 3u);
}

TEST(Process, UnloadProceduresRunAtExitLastFirst) {
  EXPECT_EXIT(
      {
        host::AtUnload([] { fputs("first registered\n", stderr); });
        host::AtUnload([] { fputs("second registered\n", stderr); });
        std::exit(0);
      },
      testing::ExitedWithCode(0), "second registered\nfirst registered");
}

TEST(Process, VersionAndPaths) {
  EXPECT_FALSE(host::VersionText().empty());
  struct Case {
    const char* path;
    const char *drive, *dir, *name, *ext;
  } cases[] = {
      {"C:\\Windows\\System32\\qelsmtp.dll", "C:", "\\Windows\\System32\\", "qelsmtp", ".dll"},
      {"/usr/lib/libkhost.so", "", "/usr/lib/", "libkhost", ".so"},
      {"name.tar.gz", "", "", "name.tar", ".gz"},
      {"dir/.hidden", "", "dir/", ".hidden", ""},
      {"noext", "", "", "noext", ""},
      {"d:file.txt", "d:", "", "file", ".txt"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    host::PathParts p = host::SplitPath(c.path);
    EXPECT_EQ(p.drive, c.drive) << c.path;
    EXPECT_EQ(p.dir, c.dir) << c.path;
    EXPECT_EQ(p.name, c.name) << c.path;
    EXPECT_EQ(p.ext, c.ext) << c.path;
  }
}

}  // namespace
