#include "framework/textio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// -- output files --

// Every case fails for root too: none rests on a permission.
TEST(TextOutput, ReasonOfAFileThatCannotBeOpened) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path("taken.stat"));
  dir.Write("plain", "a file, not a folder\n");
  struct Case {
    const char* name;
    std::string path;
    const char* mode;
    std::string reason;
  };
  const Case cases[] = {
      {"folder missing", dir.Path("out/a.stat"), "wt",
       "No such file or directory (the folder " + dir.Path("out/") + " does not exist)"},
      {"two folders missing, the file's named", dir.Path("out/x/a.stat"), "a+",
       "No such file or directory (the folder " + dir.Path("out/x/") + " does not exist)"},
      {"a folder of the file's name", dir.Path("taken.stat"), "wb", "Is a directory"},
      {"a file where the folder should be", dir.Path("plain/a.stat"), "w", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_EQ(textio::OpenOutput(c.path, c.mode, reason), nullptr);
    EXPECT_EQ(reason, c.reason);
  }
  std::string reason = "untouched";
  std::FILE* f = textio::OpenOutput(dir.Path("a.stat"), "a+", reason);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(textio::CloseWritten(f));
  EXPECT_EQ(reason, "untouched");
}

TEST(TextOutput, ReasonFollowsTheMessage) {
  struct Case {
    const char* message;
    const char* joined;
  };
  const Case cases[] = {
      {"error opening out/a.stat", "error opening out/a.stat: why"},
      {"error creating a.grd for writing in binary mode.",
       "error creating a.grd for writing in binary mode. why"},
      {"check disk space or user rights\n", "check disk space or user rights\nwhy"},
  };
  for (const Case& c : cases) EXPECT_EQ(textio::WithReason(c.message, "why"), c.joined);
}

}  // namespace
