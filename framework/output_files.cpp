/*
 * Keeps a list of the output files a run claims, so that two outputs naming one path end the run
 * instead of overwriting each other. The Claim functions at the end build a text_output and pass
 * it to the list Current returns; a clash comes back as text and is thrown as err::control_file.
 * During set-up the list also collects files read and registers existing row files with the staged
 * set. End compares the reads with the written names, warns, then commits that set.
 */
#include "framework/output_files.h"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

#include "framework/diagstream.h"
#include "framework/memory_grids.h"
#include "framework/modelobject.h"

namespace {

// Runs go one at a time; the mutex keeps a claim from a parallel set-up safe all the same.
std::mutex current_mutex;
// Head of a chain: a list keeps in previous the one it displaced and puts it back when destroyed,
// so nested lists have to end in reverse order of construction.
run_text_outputs* current = nullptr;

// Statistics files, control-point files and the tables of reservoirs and abstractions, by
// what their claims call them: files of rows over a run's steps, which a run writing them
// anew starts empty.
bool HoldsRows(const text_output& output) {
  // The choice rests on the wording of what, so rewording a claim can take its file out of this
  // group: 'the statistics "p_snow" of snow_model' matches on "statistics".
  const std::string& what = output.what;
  return what.find("statistics") != std::string::npos ||
         what.find("control-point file") != std::string::npos ||
         what.starts_with("the table of reservoir") || what.starts_with("the table of abstraction");
}

// Write codes whose units digit writes a grid or stack under its own name: 1 every step,
// 3 at the end of the run, 4 at the end of every day.
bool WritesOwnName(int grid_mode) {
  return grid_mode == 1 || grid_mode == 3 || grid_mode == 4;
}

// The folder of a compared path, up to its last '/'; empty for the working directory.
std::string FolderOf(const std::string& path) {
  // The slash stays on: "out/a.stat" gives "out/", and "a.stat" gives the empty string.
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string Shown(const std::string& folder) {
  return folder.empty() ? "the working directory" : folder;
}

// Every name the run writes under, as compared: its claimed files of fixed names and the
// grids and stacks of the registry written under their own names.
std::unordered_set<std::string> WrittenNames(const std::vector<text_output>& files,
                                             const memory_grid* registry, const char* output_dir) {
  // Dated files are left out, since their claimed path holds letters such as YYYY where the real
  // name has digits.
  std::unordered_set<std::string> written;
  for (const text_output& f : files)
    if (f.date.empty()) written.insert(f.path);
  for (int i = 1; registry != nullptr && i < registry_size; ++i) {
    const memory_grid& e = registry[i];
    // An entry counts by the pointer of its own kind: a stack entry without a stack is skipped
    // even if grid is set.
    const bool held = e.written_as_stack ? e.stack != nullptr : e.grid != nullptr;
    if (e.InUse() && held && !e.file_name.empty() && WritesOwnName(e.grid_mode))
      written.insert(ComparedPath(ResolvedPath(output_dir, e.file_name)));
  }
  return written;
}

std::string StateFolderWarning(const std::vector<std::string>& folders,
                               const std::vector<std::string>& replaced) {
  // Caps the names listed: with five replaced files the text names three and adds "and 2 more",
  // while the count before them still says 5.
  constexpr std::size_t named = 3;
  std::string text = "WARNING: the run reads states from ";
  for (std::size_t k = 0; k < folders.size(); ++k)
    text += (k == 0 ? "" : k + 1 == folders.size() ? " and " : ", ") + Shown(folders[k]);
  const bool one = replaced.size() == 1;
  text += ", where it replaces " + std::to_string(replaced.size()) +
          (one ? " file of rows that is" : " files of rows that are") +
          " there already (statistics, control-point files, tables: ";
  for (std::size_t k = 0; k < replaced.size() && k < named; ++k)
    text += (k == 0 ? "" : ", ") + replaced[k];
  if (replaced.size() > named) text += " and " + std::to_string(replaced.size() - named) + " more";
  text +=
      "); rows an earlier run wrote into them are lost unless they are copies. Give each run "
      "of a chain its own output folder: copy the first run's states into the second run's "
      "folder, or let the second run's state names point to the first run's folder";
  return text;
}

}  // namespace

std::string ComparedPath(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

std::string SameFileMessage(const std::string& first, const std::string& second,
                            const std::string& file, const std::string& advice) {
  return "error in control file: " + first + " and " + second + " are written to the same file " +
         file + ", one over the other; " + advice;
}

std::string GridCreateFailure(const std::string& path, bool ascii) {
  return "error creating " + path +
         (ascii ? " for writing in text mode." : " for writing in binary mode.");
}

std::string StackCreateFailure(const std::string& path) {
  return "error opening " + path;
}

std::string WriteErrorText(const std::string& path, int code) {
  return "write error " + path + " ! (" + std::to_string(code) + ")";
}

run_text_outputs::run_text_outputs() {
  const std::lock_guard<std::mutex> lock(current_mutex);
  previous = current;
  current = this;
}

run_text_outputs::~run_text_outputs() {
  const std::lock_guard<std::mutex> lock(current_mutex);
  if (current == this) current = previous;
}

run_text_outputs* run_text_outputs::Current() {
  const std::lock_guard<std::mutex> lock(current_mutex);
  return current;
}

std::string run_text_outputs::Claim(const text_output& output, const std::string& opened_as) {
  const std::lock_guard<std::mutex> lock(mutex);
  for (const text_output& other : claimed) {
    // A date on either side skips the comparison, because that path still holds date letters; a
    // dated output is therefore added unchecked here.
    if (!output.date.empty() || !other.date.empty() || other.path != output.path) continue;
    // The first claim's record stands for all sharers: a second part claiming modell.log under the
    // same tag returns before push_back. Two empty tags do not count as shared.
    if (!output.shared.empty() && output.shared == other.shared) return "";
    return SameFileMessage(other.what + " (" + other.given + ")",
                           output.what + " (" + output.given + ")", output.path,
                           "give one of the two another name");
  }
  claimed.push_back(output);
  if (set_up_files == nullptr || opened_as.empty() || !output.date.empty() || !HoldsRows(output))
    return "";
  std::error_code error;
  // The overload with an error code makes a failed look-up count as no file instead of throwing.
  if (std::filesystem::is_regular_file(opened_as, error)) {
    claimed.back().existed = true;
    const textio::staged_files::scope staged;
    set_up_files->OpenName(opened_as, true);
  }
  return "";
}

std::vector<text_output> run_text_outputs::Claimed() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return claimed;
}

void run_text_outputs::NoteRead(const std::string& path) {
  const std::lock_guard<std::mutex> lock(mutex);
  if (set_up_files != nullptr) read.push_back(ComparedPath(path));
}

void NoteFileRead(const std::string& path) {
  if (run_text_outputs* run = run_text_outputs::Current()) run->NoteRead(path);
}

run_set_up::run_set_up(run_text_outputs& outputs) : run(outputs) {
  const std::lock_guard<std::mutex> lock(run.mutex);
  // The list borrows kept from this object, so outputs has to outlive it, and the destructor takes
  // the pointer back before kept is destroyed.
  run.set_up_files = &kept;
}

run_set_up::~run_set_up() {
  const std::lock_guard<std::mutex> lock(run.mutex);
  run.set_up_files = nullptr;
  run.read.clear();
}

void run_set_up::End(diagstream* diag, const memory_grid* registry, const char* output_dir) {
  std::vector<text_output> files;
  std::vector<std::string> reads;
  {
    const std::lock_guard<std::mutex> lock(run.mutex);
    files = run.claimed;
    reads.swap(run.read);
    // Cleared under the same lock that copies the claims, so a later claim no longer registers
    // files in kept while it is being committed.
    run.set_up_files = nullptr;
  }
  const std::unordered_set<std::string> written = WrittenNames(files, registry, output_dir);
  std::vector<std::string> folders;
  for (const std::string& path : reads) {
    // A path both read and written marks its folder: reading out/swe.grd, which the run also
    // writes, gives "out/", and an out/p.stat that existed at its claim is then reported.
    const std::string folder = FolderOf(path);
    if (written.contains(path) &&
        std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  std::vector<std::string> replaced;
  for (const text_output& f : files)
    if (f.existed && std::find(folders.begin(), folders.end(), FolderOf(f.path)) != folders.end())
      replaced.push_back(f.path);
  // Comes before Commit, while the old rows are still in place; a marked folder without such a
  // file gives no warning.
  if (!replaced.empty() && diag)
    *diag << StateFolderWarning(folders, replaced).c_str() << "[end-entry]";

  std::string path, reason;
  // On failure path and reason go into the message; the throw below happens even when diag is
  // null.
  if (kept.Commit(path, reason)) return;
  if (diag)
    *diag << ("FATAL: " + textio::WithReason("error writing " + path, reason)).c_str()
          << "[end-entry]";
  throw err::grid_write;
}

namespace {

void Claim(diagstream* diag, const text_output& output, const std::string& opened_as = "") {
  run_text_outputs* run = run_text_outputs::Current();
  if (run == nullptr) return;
  const std::string clash = run->Claim(output, opened_as);
  if (clash.empty()) return;
  if (diag) *diag << ("FATAL: " + clash).c_str() << "[end-entry]";
  throw err::control_file;
}

}  // namespace

void ClaimOutputFile(diagstream* diag, const std::string& path, const std::string& what,
                     const std::string& shared, const created_later& later) {
  Claim(diag, {ComparedPath(path), path, what, shared, "", 0, {}, later.message, later.code}, path);
}

void ClaimModelLog(diagstream* diag, const std::string& part) {
  // model_log serves as both path and shared tag, so claims by different parts meet at one path
  // and pass.
  ClaimOutputFile(diag, model_log, "the model log of " + part, model_log);
}

void ClaimDerivedFile(diagstream* diag, const std::string& path, const derived_name& name,
                      const created_later& later) {
  Claim(diag,
        {ComparedPath(path), name.Given(), name.what, "", "", 0, {}, later.message, later.code},
        path);
}

void ClaimDatedFile(diagstream* diag, const std::string& before, const std::string& date,
                    const std::string& after, const derived_name& name,
                    const std::vector<calendar::date>& dates) {
  if (dates.empty()) return;
  // The name's last part keeps its form: the date stands as far from the end as before.
  const std::string path = ComparedPath(before + date + after);
  // date_at is counted from the end because normalising can shorten the front: "out/./q_",
  // "YYYY_MM_DD" and ".grd" become "out/q_YYYY_MM_DD.grd", 20 letters, and 20 - 4 - 10 = 6,
  // whereas the length of before would give 8.
  Claim(diag, {path, name.Given(), name.what, "", date, path.size() - after.size() - date.size(),
               dates, "", 0});
}
