// Output tables of reservoirs and abstractions: header at set-up, rows held in memory and
// appended when the buffer is full, at a requested flush and at the end of the run.
#include <cstdio>

#include "framework/output_files.h"
#include "framework/signals.h"
#include "framework/textio.h"
#include "routing/abfluss_abstraction.h"
#include "routing/abfluss_reservoir.h"

namespace {
// Writes the result tables of reservoirs and abstractions as tab-separated text. The header
// functions create the file anew, so they have to run before the first flush, or they would wipe
// rows already on disk. After that AppendOutputRow gathers rows in memory and FlushBuffers adds
// them to the end of the file, either when an append meets a full buffer or when a caller passes a
// flag above 0. A failure to open, write or close ends in ElementFatal, which throws.
const char* const reservoir_head =
    "YY\tMM\tDD\tHH\tW[m]\tA[m2]\tV[m3]\tQin[m3]\tQin[mm]\tQin[m3s]\tQout[m3]\tQout[mm]\tQout[m3s]"
    "\tIrrig[m3]\tIrrig[mm]\tIrrig[m3s]\tQGW[m3]\tQGW[mm]\tQGW[m3s]\tETR[m3]\tETR[mm]\tETR[m3s]"
    "\tPREC[m3]\tPREC[mm]\tPREC[m3s]\tdV[m3]\tdV[mm]\tdV[m3s]\tAbstr[m3]\tAbstr[mm]\tAbstr[m3s]"
    "\tErr[m3]\tErr[mm]\tErr[m3s]";
constexpr int reservoir_values = 30;  // W, A, V and the 27 balance terms

// Closes a table written to; a failed write or close is the writing error (18).
void CloseWritten(std::FILE* f, diagstream* diag, const std::string& file) {
  // The results of the fprintf calls are not looked at one by one; the check at the close stands
  // for them.
  if (!textio::CloseWritten(f))
    ElementFatal(diag, "write error " + file + " ! (" + std::to_string(err::grid_write) + ")",
                 err::grid_write);
}

// The size logged is the fixed buffer budget, not the number of bytes about to be written.
void LogFlush(diagstream* diag, const std::string& file) {
  *diag << "flushing to disk: " << file << " (" << static_cast<int>(element_buffer_bytes)
        << " buffersize)"
        << "[end-entry]";
}
}  // namespace

// -- reservoir --

void SP_class::WriteOutputHeader() {
  ClaimOutputFile(diag, output_file, "the table of reservoir " + std::to_string(code));
  std::string reason;
  std::FILE* f = textio::OpenOutput(output_file, "w", reason);
  if (f == nullptr)
    ElementFatal(
        diag,
        textio::WithReason(
            "error opening " + output_file + " for reservoir " + std::to_string(code), reason),
        element_err::table_open);
  std::string head = reservoir_head;
  for (int k = 1; k <= tracer_count; ++k) head += "\t" + (*tracers)[k].name;
  std::fprintf(f, "%s\nreservoir_%d\n%s\n", head.c_str(), code, head.c_str());
  CloseWritten(f, diag, output_file);
}

void SP_class::AppendOutputRow(long year, long month, long day, long hour) {
  // Add does not check for room, so a full buffer has to be emptied first.
  if (rows.Full()) FlushBuffers(1);
  const unsigned n = reservoir_values + static_cast<unsigned>(tracer_count);
  double* v = rows.Add(year, month, day, hour, n);
  *v++ = LevelFromVolume(element_state[0]);
  *v++ = area_m2;
  *v++ = element_state[0];
  // The triples follow the numbering of balance_term, which has to stay in step with the column
  // names in reservoir_head: 9 terms in 3 units give 27 values, and W, A and V make up the 30 of
  // reservoir_values.
  for (int t = 0; t < balance_term::count; ++t) {
    *v++ = m3[t];
    *v++ = mm[t];
    *v++ = m3s[t];
  }
  for (int k = 1; k <= tracer_count; ++k) *v++ = element_state[k];
}

void SP_class::FlushBuffers(int flag) {
  if (flag <= 0 || rows.Empty()) return;
  ignored_sigint guard(ArmSigint);
  LogFlush(diag, output_file);
  std::string reason;
  // Append mode keeps the header and the rows of earlier flushes.
  std::FILE* f = textio::OpenOutput(output_file, "a+", reason);
  if (f == nullptr) {
    // ElementFatal throws, so the held rows have to be dropped before it is called.
    rows.Clear();
    ElementFatal(diag, textio::WithReason("error opening reservoir file " + output_file, reason),
                 element_err::table_flush);
  }
  rows.WriteAndClear(f);
  CloseWritten(f, diag, output_file);
}

// -- abstraction --

void AL_class::WriteTableHeader() {
  ClaimOutputFile(diag, output_file, "the table of abstraction " + std::to_string(code));
  std::string reason;
  std::FILE* f = textio::OpenOutput(output_file, "w", reason);
  if (f == nullptr)
    ElementFatal(
        diag,
        textio::WithReason(
            "error opening " + output_file + " for abstraction " + std::to_string(code), reason),
        element_err::table_open);
  // The dashes start with the column of the flow, so 2 tracers give 3 dashed columns under m^3/s
  // and the two names.
  std::string names, dashes = "\t----------";
  for (int k = 1; k <= tracer_count; ++k) {
    names += "\t" + (*tracers)[k].name;
    dashes += "\t----------";
  }
  std::fprintf(f, "abstraction_%d\nYY\tMM\tDD\tHH\tm^3/s%s\nYY\tMM\tDD\tHH%s\n", code,
               names.c_str(), dashes.c_str());
  CloseWritten(f, diag, output_file);
}

// The values come in header order, the flow first and then the tracers. The vector needs at least
// tracer_count + 1 entries, since the copy reads that many without a check.
void AL_class::AppendOutputRow(long year, long month, long day, long hour,
                               const std::vector<float>& values) {
  if (!WritesTable()) return;
  if (rows.Full()) FlushBuffers(1);
  const unsigned n = static_cast<unsigned>(tracer_count) + 1;
  double* v = rows.Add(year, month, day, hour, n);
  for (unsigned i = 0; i < n; ++i) v[i] = values[i];
}

void AL_class::FlushBuffers(int flag) {
  if (flag <= 0 || rows.Empty() || !WritesTable()) return;
  ignored_sigint guard(ArmSigint);
  LogFlush(diag, output_file);
  std::string reason;
  std::FILE* f = textio::OpenOutput(output_file, "a+", reason);
  if (f == nullptr) {
    rows.Clear();
    ElementFatal(
        diag,
        textio::WithReason(
            "error opening " + output_file + " for abstraction " + std::to_string(code), reason),
        element_err::table_flush);
  }
  rows.WriteAndClear(f);
  CloseWritten(f, diag, output_file);
}
