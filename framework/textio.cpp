/*
 * Reads text files by line or word, describes places in them for messages, and opens output files
 * so that a run can replace its results together at the end. While a staged_files object is
 * current, OpenOutput asks it for the name to open; new files get a suffixed name, which Commit
 * renames to the real one and Drop removes. The current object is shared by all threads, but each
 * thread chooses through a scope whether the files it creates are staged.
 */
#include "framework/textio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace textio {

// False means that no character was left. A last line without a newline still counts, and an empty
// line gives true with empty text: "a\r\n\nb" yields "a", "" and "b", then false.
bool ReadLine(std::FILE* file, std::string& line) {
  line.clear();
  int ch = std::fgetc(file);
  if (ch == EOF) return false;
  while (ch != EOF && ch != '\n') {
    line += static_cast<char>(ch);
    ch = std::fgetc(file);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool ReadToken(std::FILE* file, std::string& token) {
  token.clear();
  int ch = std::fgetc(file);
  while (ch != EOF && std::isspace(ch)) ch = std::fgetc(file);
  while (ch != EOF && !std::isspace(ch)) {
    token += static_cast<char>(ch);
    ch = std::fgetc(file);
  }
  // The space or newline that ends the word goes back to the stream, so a following SkipLine stops
  // at the end of this line and not the next one.
  if (ch != EOF) std::ungetc(ch, file);
  return !token.empty();
}

// Gives -1 when the stream cannot seek, as with a pipe; otherwise the read position is put back.
long RemainingBytes(std::FILE* file) {
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  std::fseek(file, here, SEEK_SET);
  return end < here ? -1 : end - here;
}

bool CountFits(std::FILE* file, long long count, long bytes_per_item) {
  if (count < 0) return false;
  const long left = RemainingBytes(file);
  // Dividing instead of multiplying keeps a huge count from overflowing. With 100 bytes left and 4
  // per item, 25 passes and 26 does not. An unknown size lets the count through.
  return left < 0 || count <= left / std::max(1L, bytes_per_item);
}

bool CloseWritten(std::FILE* file) {
  // The error flag must be read before fclose, which destroys the stream. fclose still runs after
  // an earlier error, and its own result shows whether the last buffered bytes were written.
  const bool write_failed = std::ferror(file) != 0;
  return std::fclose(file) == 0 && !write_failed;
}

namespace {

std::atomic<staged_files*> current_staging{nullptr};
thread_local bool staging_on_thread = false;

// Only a plain file, or one that is not there yet, is written under a staged name: a
// device, a pipe or a link is written in place, as its writer asks.
bool Stageable(const std::string& path) {
  struct stat status {};
  // lstat looks at a link itself rather than its target. Errors other than a missing file count as
  // not stageable.
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT;
  return S_ISREG(status.st_mode);
}

// Why the file itself could not be opened for writing, which its staged name does not show.
int RefusedAsItself(const std::string& path) {
  // Renaming needs write permission on the folder, not on the old file, so without this check a
  // write-protected file would be replaced. The errno returned is that of the second access call.
  return ::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0 ? errno : 0;
}

}  // namespace

staged_files::staged_files() : previous(current_staging.exchange(this)) {}

staged_files::~staged_files() {
  Drop();
  staged_files* self = this;
  // The previous object comes back only if this one is still current. The exchange needs a
  // variable it can overwrite on failure, hence the local copy of this.
  current_staging.compare_exchange_strong(self, previous);
}

staged_files::scope::scope() : previous(staging_on_thread) {
  staging_on_thread = true;
}

staged_files::scope::~scope() {
  staging_on_thread = previous;
}

staged_files* staged_files::Current() {
  return current_staging.load();
}

std::string staged_files::OpenName(const std::string& path, bool create) {
  const std::lock_guard<std::mutex> lock(mutex);
  const bool staged = std::find(paths.begin(), paths.end(), path) != paths.end();
  // Once a path is staged, every later open gets the staged name, whatever its mode or thread, so
  // appending reaches the same file. A new path is staged only when it is created inside a scope.
  if (!staged && !(create && staging_on_thread && Stageable(path))) return path;
  if (!staged) paths.push_back(path);
  return path + staged_suffix;
}

bool staged_files::Commit(std::string& failed_path, std::string& reason) {
  const std::lock_guard<std::mutex> lock(mutex);
  bool all = true;
  // A failed rename does not stop the others, but only the first failure is reported. errno is
  // saved first because remove can change it.
  for (const std::string& path : paths) {
    const std::string staged = path + staged_suffix;
    if (std::rename(staged.c_str(), path.c_str()) == 0) continue;
    const int error = errno;
    std::remove(staged.c_str());
    if (!all || error == ENOENT) continue;  // a file whose writer failed before creating it
    all = false;
    failed_path = path;
    reason = std::generic_category().message(error);
  }
  paths.clear();
  return all;
}

void staged_files::Drop() {
  const std::lock_guard<std::mutex> lock(mutex);
  for (const std::string& path : paths) std::remove((path + staged_suffix).c_str());
  paths.clear();
}

std::FILE* OpenOutput(const std::string& path, const char* mode, std::string& reason) {
  std::FILE* file = nullptr;
  int refused = 0;
  staged_files* const staging = staged_files::Current();
  const std::string name = staging ? staging->OpenName(path, mode[0] == 'w') : path;
  // A staged name would open even where the real file is write-protected, so the real path is
  // checked first and its refusal becomes the reason.
  if (name != path) refused = RefusedAsItself(path);
  if (refused == 0) file = std::fopen(name.c_str(), mode);
  if (file != nullptr) return file;
  const int error = refused != 0 ? refused : errno;  // before anything else can set it
  reason = std::generic_category().message(error);   // the system's text, safe in any thread
  // A file name in a folder that was never made: the usual cause, named so that it can be
  // made before the next run.
  const std::size_t slash = path.find_last_of('/');
  if (error == ENOENT && slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash + 1);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
      reason += " (the folder " + folder + " does not exist)";
  }
  return nullptr;
}

// Returns an empty text if the folder exists, links followed; a path that is no folder gives the
// reason for ENOTDIR.
std::string FolderMissing(const std::string& folder) {
  struct stat status {};
  int error = 0;
  if (::stat(folder.c_str(), &status) != 0) {
    error = errno;
  } else if (!S_ISDIR(status.st_mode)) {
    error = ENOTDIR;
  }
  if (error == 0) return "";
  std::string reason = std::generic_category().message(error);
  if (error == ENOENT) reason += " (the folder " + folder + " does not exist)";
  return reason;
}

std::string WithReason(const std::string& message, const std::string& reason) {
  if (!message.empty() && message.back() == '\n') return message + reason;
  if (!message.empty() && message.back() == '.') return message + " " + reason;
  return message + ": " + reason;
}

namespace {
template <class T>
std::string ShortestText(T value) {
  // The shortest form of a double takes at most 24 characters. to_chars writes no closing null, so
  // the length comes from the end pointer.
  char text[32];
  const char* end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, static_cast<std::size_t>(end - text));
}
}  // namespace

void SkipLine(std::FILE* file) {
  int ch = std::fgetc(file);
  while (ch != EOF && ch != '\n') ch = std::fgetc(file);
}

std::string PlaceInFile(std::FILE* file, bool at_word) {
  const long here = std::ftell(file);
  if (here < 0 || std::fseek(file, 0, SEEK_SET) != 0) return "";
  long line = 1;
  int ch = 0, last = '\n';
  for (long i = 0; i < here && (ch = std::fgetc(file)) != EOF; ++i) {
    if (ch == '\n') ++line;
    last = ch;
  }
  std::string place = "line " + std::to_string(line);
  if (at_word) {
    while ((ch = std::fgetc(file)) != EOF && std::isspace(ch)) {
      if (ch == '\n') ++line;
      last = ch;
    }
    if (ch == EOF) {
      place = "the file ends after line " + std::to_string(last == '\n' ? line - 1 : line);
    } else {
      std::ungetc(ch, file);
      std::string word;
      ReadToken(file, word);
      place = "line " + std::to_string(line) + ": \"" + word + "\"";
    }
  }
  std::fseek(file, here, SEEK_SET);
  return place;
}

// Only the last extension is replaced: "out/run.ctl" with "_log.txt" gives "out/run_log.txt".
std::string Beside(const std::string& file_name, const char* suffix) {
  const std::filesystem::path file(file_name);
  return (file.parent_path() / (file.stem().string() + suffix)).string();
}

// A float has its own overload because widening it first would lengthen the text: 0.1f gives "0.1"
// here but "0.10000000149011612" as a double.
std::string RoundTrip(float value) {
  return ShortestText(value);
}
std::string RoundTrip(double value) {
  return ShortestText(value);
}

}  // namespace textio
