/*
 * Checks the text output helpers against real files in a temporary folder: what a failed open
 * reports, when staged content reaches its final name, and how a reason is joined to a message.
 * Staging needs an order of calls: a staged_files object exists first, a scope on it covers the
 * opens that are to be staged, and Commit or Drop settles them after the scope has ended.
 */
#include "framework/textio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// -- output files --

// Every case fails for root too: none rests on a permission. A file staged fails as the file
// itself would.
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
  for (const bool staged : {false, true}) {
    std::optional<textio::staged_files> files;
    std::optional<textio::staged_files::scope> scope;
    // The comma runs left to right, so the files object exists before the scope opens. Declared
    // second, the scope is also destroyed first.
    if (staged) files.emplace(), scope.emplace();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (staged ? ", staged" : ""));
      std::string reason;
      EXPECT_EQ(textio::OpenOutput(c.path, c.mode, reason), nullptr);
      EXPECT_EQ(reason, c.reason);
    }
  }
  // A successful open must leave the caller's text alone, which a preset value shows and an empty
  // string would not.
  std::string reason = "untouched";
  std::FILE* f = textio::OpenOutput(dir.Path("a.stat"), "a+", reason);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(textio::CloseWritten(f));
  EXPECT_EQ(reason, "untouched");
}

// Files made in a scope take their names at the commit, an append made outside the scope
// reaching them before; dropped, they leave the files of their names as they were. A link (as a
// device) is written in place.
TEST(StagedFiles, TakeTheirNamesAtTheCommitOnly) {
  TempDir dir;
  const std::string state = dir.Path("state.txt");
  const auto write = [](const std::string& path, const char* mode, const char* text) {
    std::string reason;
    std::FILE* f = textio::OpenOutput(path, mode, reason);
    // A failed ASSERT leaves only this lambda, not the test, so later checks still run after a
    // failed open.
    ASSERT_NE(f, nullptr) << reason;
    std::fputs(text, f);
    EXPECT_TRUE(textio::CloseWritten(f));
  };
  const std::string target = dir.Write("target.txt", ""), link = dir.Path("link.txt");
  std::filesystem::create_symlink(target, link);
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    // Each round starts again from "old", as the committed round leaves "new" and "more" behind.
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // anything is staged.
    std::ofstream(state) << "old\n";
    textio::staged_files files;
    {
      const textio::staged_files::scope staged;
      write(state, "w", "new\n");
      write(link, "w", "in place\n");
    }
    EXPECT_EQ(TempDir::Read(target), "in place\n");
    // The append joins the staged "new" although the scope has ended: the named file still reads
    // "old" afterwards, and the commit yields both lines.
    write(state, "a", "more\n");
    EXPECT_EQ(TempDir::Read(state), "old\n");
    std::string failed, reason;
    if (commit) {
      EXPECT_TRUE(files.Commit(failed, reason)) << failed << ": " << reason;
    } else {
      files.Drop();
    }
    EXPECT_EQ(TempDir::Read(state), commit ? "new\nmore\n" : "old\n");
    // Neither outcome may leave the staging file behind.
    EXPECT_FALSE(std::filesystem::exists(state + textio::staged_suffix));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

TEST(TextOutput, ReasonFollowsTheMessage) {
  struct Case {
    const char* message;
    const char* joined;
  };
  // The message's last character picks the joint: a colon and a space after plain text, a space
  // alone after a full stop, nothing after a line break.
  const Case cases[] = {
      {"error opening out/a.stat", "error opening out/a.stat: why"},
      {"error creating a.grd for writing in binary mode.",
       "error creating a.grd for writing in binary mode. why"},
      {"check disk space or user rights\n", "check disk space or user rights\nwhy"},
  };
  for (const Case& c : cases) EXPECT_EQ(textio::WithReason(c.message, "why"), c.joined);
}

}  // namespace
