#include "app/semaphore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// How an ERROR entry starts in the diagnostics file.
const std::string error_entry = "<line level=\"1\" description= \"";

std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// A directory on the memory file system when there is one, so that it lies on another
// file system than the working directory; else a plain temporary directory.
class OtherDir {
 public:
  OtherDir() {
    std::string pattern = "/dev/shm/pylor_sem_XXXXXX";
    if (fs::is_directory("/dev/shm") && mkdtemp(pattern.data())) {
      path = pattern;
    } else {
      path = fallback.Dir() / "other";
      fs::create_directory(path);
    }
  }
  ~OtherDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  const fs::path& Dir() const { return path; }

 private:
  TempDir fallback;
  fs::path path;
};

// Runs the body with the working directory set to dir.
template <class Body>
void InDirectory(const fs::path& dir, Body&& body) {
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);
}

class PublishedSemaphore : public ::testing::Test {
 protected:
  DiagCapture capture;
  TempDir work;  // the working directory of the run
  OtherDir target_dir;
  std::string target = (target_dir.Dir() / "pylor.sem").string();
};

TEST_F(PublishedSemaphore, ReplacesTheTargetAndLeavesNothingElse) {
  std::ofstream(target) << "old content that is longer";
  bool ok = false;
  InDirectory(work.Dir(), [&] { ok = PublishSemaphore(*capture, target, "ready"); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(TempDir::Read(target), "ready");
  EXPECT_EQ(FileNames(target_dir.Dir()), std::vector<std::string>{"pylor.sem"});
  EXPECT_TRUE(FileNames(work.Dir()).empty());
}

// The published file has the mode of any file created under the umask, not the private 0600
// of a temporary.
TEST_F(PublishedSemaphore, ModeFollowsTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    const mode_t before = ::umask(mask);
    const bool ok = PublishSemaphore(*capture, target, "ready");
    ::umask(before);
    ASSERT_TRUE(ok);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
  }
}

TEST_F(PublishedSemaphore, RelativeNameLandsInTheWorkingDirectory) {
  bool ok = false;
  InDirectory(work.Dir(), [&] { ok = PublishSemaphore(*capture, "pylor.sem", "ready"); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(TempDir::Read(work.Path("pylor.sem")), "ready");
  EXPECT_EQ(FileNames(work.Dir()), std::vector<std::string>{"pylor.sem"});
}

// A directory in the way of the rename: the message names the temporary, which lies
// beside the target, and the temporary is gone afterwards.
TEST_F(PublishedSemaphore, FailedRenameIsAnErrorNamingTheFiles) {
  fs::create_directory(target);
  fs::create_directory(fs::path(target) / "busy");  // a non-empty directory is never replaced
  bool ok = true;
  InDirectory(work.Dir(), [&] { ok = PublishSemaphore(*capture, target, "ready"); });
  EXPECT_FALSE(ok);
  const std::string said = capture.XmlText();
  const std::string temporary_prefix = (target_dir.Dir() / ".pylor.sem.").string();
  EXPECT_NE(
      said.find(error_entry + "cannot rename the temporary semaphore file " + temporary_prefix),
      std::string::npos)
      << said;
  EXPECT_NE(said.find(" to " + target + ": "), std::string::npos) << said;
  EXPECT_EQ(FileNames(target_dir.Dir()), std::vector<std::string>{"pylor.sem"});
  EXPECT_TRUE(FileNames(work.Dir()).empty());
}

TEST_F(PublishedSemaphore, MissingDirectoryIsAnErrorNamingTheTemporary) {
  const std::string in_missing = (target_dir.Dir() / "missing" / "pylor.sem").string();
  EXPECT_FALSE(PublishSemaphore(*capture, in_missing, "ready"));
  const std::string said = capture.XmlText();
  EXPECT_NE(said.find(error_entry + "cannot create the temporary semaphore file " +
                      (target_dir.Dir() / "missing" / ".pylor.sem.").string()),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(in_missing));
}

}  // namespace
