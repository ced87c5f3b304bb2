#include "framework/output_files.h"

#include <filesystem>

#include "framework/diagstream.h"
#include "framework/modelobject.h"

namespace {

// Runs go one at a time; the mutex keeps a claim from a parallel set-up safe all the same.
std::mutex current_mutex;
run_text_outputs* current = nullptr;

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

std::string run_text_outputs::Claim(const text_output& output) {
  const std::lock_guard<std::mutex> lock(mutex);
  for (const text_output& other : claimed) {
    if (!output.date.empty() || !other.date.empty() || other.path != output.path) continue;
    if (!output.shared.empty() && output.shared == other.shared) return "";
    return SameFileMessage(other.what + " (" + other.given + ")",
                           output.what + " (" + output.given + ")", output.path,
                           "give one of the two another name");
  }
  claimed.push_back(output);
  return "";
}

std::vector<text_output> run_text_outputs::Claimed() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return claimed;
}

namespace {

void Claim(diagstream* diag, const text_output& output) {
  run_text_outputs* run = run_text_outputs::Current();
  if (run == nullptr) return;
  const std::string clash = run->Claim(output);
  if (clash.empty()) return;
  if (diag) *diag << ("FATAL: " + clash).c_str() << "[end-entry]";
  throw err::control_file;
}

}  // namespace

void ClaimOutputFile(diagstream* diag, const std::string& path, const std::string& what,
                     const std::string& shared, const created_later& later) {
  Claim(diag, {ComparedPath(path), path, what, shared, "", 0, {}, later.message, later.code});
}

void ClaimModelLog(diagstream* diag, const std::string& part) {
  ClaimOutputFile(diag, model_log, "the model log of " + part, model_log);
}

void ClaimDerivedFile(diagstream* diag, const std::string& path, const derived_name& name,
                      const created_later& later) {
  Claim(diag,
        {ComparedPath(path), name.Given(), name.what, "", "", 0, {}, later.message, later.code});
}

void ClaimDatedFile(diagstream* diag, const std::string& before, const std::string& date,
                    const std::string& after, const derived_name& name,
                    const std::vector<calendar::date>& dates) {
  if (dates.empty()) return;
  // The name's last part keeps its form: the date stands as far from the end as before.
  const std::string path = ComparedPath(before + date + after);
  Claim(diag, {path, name.Given(), name.what, "", date, path.size() - after.size() - date.size(),
               dates, "", 0});
}
