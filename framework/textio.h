// Reading control and data files by lines and tokens, without line-length limits.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace textio {

// The next line without its line end (a carriage return before it counts as part of
// the line end); false at the end of the file when nothing was read.
bool ReadLine(std::FILE* file, std::string& line);

// The next whitespace-delimited token, blank lines skipped; the character after it
// stays unread. False when the file ends before a token.
bool ReadToken(std::FILE* file, std::string& token);

// Reads past the next line end (the rest of a line after its values: a label).
void SkipLine(std::FILE* file);

// Bytes from the current position to the end of the file, or -1 when the file cannot
// tell. Counts read from a file are checked against it before anything is allocated.
long RemainingBytes(std::FILE* file);

// False when count items, each taking at least bytes_per_item bytes, cannot be in the
// rest of the file (a negative count never fits; a file that cannot tell fits all).
bool CountFits(std::FILE* file, long long count, long bytes_per_item = 1);

// Closes a file written through stdio; false when a write or the close failed (a full
// disk often shows only at the close, when the buffer is flushed).
bool CloseWritten(std::FILE* file);

// Opens a file the run writes (fopen mode "w", "a+", "wb", ...). When it cannot be opened
// the result is null and reason tells why, in the system's words taken right after the
// failed open, and names the folder of the file when that does not exist:
// "No such file or directory (the folder out/ does not exist)".
// A file a staged_files scope creates, or one staged before, is opened under its staged name.
std::FILE* OpenOutput(const std::string& path, const char* mode, std::string& reason);

// Files that take their names only once what they hold is complete: a run's last step writes
// the state a continued run starts from, and a step that fails after some of its files must
// leave the files of those names as they were. While a scope lives on a thread, every file
// that thread creates through OpenOutput is written beside its name, under the name with
// staged_suffix; Commit gives each its name, and what is not committed is removed. The list
// made last is the one the scopes and OpenOutput use, as long as it lives.
inline constexpr char staged_suffix[] = ".unfinished";
class staged_files {
 public:
  staged_files();
  ~staged_files();  // removes the files not committed
  staged_files(const staged_files&) = delete;
  staged_files& operator=(const staged_files&) = delete;

  // The files the calling thread creates while it lives are staged in the current list.
  class scope {
   public:
    scope();
    ~scope();
    scope(const scope&) = delete;
    scope& operator=(const scope&) = delete;

   private:
    bool previous;
  };

  // The list in use, or null.
  static staged_files* Current();
  // The name to open path under: its staged name when it is staged, or when create holds
  // and a scope lives on the calling thread (then it is staged now); else path itself.
  std::string OpenName(const std::string& path, bool create);
  // Gives every staged file its name; false with the first file that could not take it and
  // the system's reason (that one is removed, the others are still renamed).
  bool Commit(std::string& failed_path, std::string& reason);
  // Removes every staged file.
  void Drop();

 private:
  std::mutex mutex;
  std::vector<std::string> paths;  // the names the files take, in staging order
  staged_files* previous = nullptr;
};

// Why no file can be created in folder (a path up to its last '/'), in the words OpenOutput
// would use after the open failed: "No such file or directory (the folder out/ does not
// exist)". Empty when the folder is there; one that cannot be written is not foreseen.
std::string FolderMissing(const std::string& folder);

// A message followed by the reason an output could not be opened: after ": ", or after a
// blank when the message ends with a full stop, or right after a line end that ends it.
std::string WithReason(const std::string& message, const std::string& reason);

// Closes the file when it leaves scope; a writer sets f to nullptr to close it itself and
// check the close.
struct file_closer {
  std::FILE* f;
  ~file_closer() {
    if (f) std::fclose(f);
  }
};

// Where a reader stands in a file, for a message about what it read there: "line N" (the
// line of the position); with at_word, the line of the next word and the word quoted
// ("line N: \"word\""), or "the file ends after line N" when no word follows. The position
// is kept. Empty when the file cannot tell its position.
std::string PlaceInFile(std::FILE* file, bool at_word);

// The file named like file_name, in its folder, with suffix in place of its extension.
std::string Beside(const std::string& file_name, const char* suffix);

// The shortest text that reads back as the same value, so that a state written and read
// again is exactly the state held.
std::string RoundTrip(float value);
std::string RoundTrip(double value);

}  // namespace textio
