// The routing section of the storage content file: channel, lag and reservoir states, and
// what routing leaves for the next step (irrigation's river and reservoir water, the inflows'
// water), written at the end of a run and read back by a warm start. The soil model appends
// its own section after this one.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/first_failure.h"
#include "framework/modelobject.h"
#include "framework/output_files.h"
#include "framework/textio.h"
#include "routing/abfluss.h"

namespace {

constexpr int storage_missing = 61;
constexpr int values_per_line = 10;
constexpr char debt_label[] = "(river debt [m3] of zone";
// The block after the routing subbasins: what routing leaves for the next step.
constexpr char next_step_label[] = "(water routing leaves for the next step:";

using file_handle = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

void SkipLine(std::FILE* f) {
  std::string rest;
  textio::ReadLine(f, rest);
}

// Values 1..count of a buffer with a line break after every tenth value but the last;
// the last one gets its break only when asked.
void WriteValues(std::FILE* f, const std::vector<float>& values, int count, bool final_break) {
  for (int p = 1; p <= count; ++p) {
    std::fprintf(f, "%s ", textio::RoundTrip(values[p]).c_str());
    if (p % values_per_line == 0 && p != count) std::fprintf(f, "\n");
  }
  if (final_break) std::fprintf(f, "\n");
}

}  // namespace

// -- the routing model --

void abflussmodellklasse::SetStorageFileName(const char* file_name, int readgrids) {
  if (!On()) return;
  storage_name_given = file_name != nullptr;
  if (storage_name_given) storage_file_name = file_name;
  storage_readgrids = readgrids;
  // Written at the end of the run, the soil model's section after this one.
  const std::string storage_path = ResolvedPath(output_dir, storage_file_name);
  ClaimOutputFile(diag, storage_path, "the storage content file of " + name, storage_file_share,
                  {"error creating the storage content file " + storage_path, err::grid_write});
  // Without a name (the soil model is off) nothing is read.
  if (!storage_name_given || readgrids == 0 || readgrids == 2 || readgrids == 4) return;

  const std::string path = ResolvedPath(input_dir, storage_file_name);
  const file_handle file(std::fopen(path.c_str(), "rt"), &std::fclose);
  if (!file) {
    Fatal("error opening storage content file " + path + ": " + std::strerror(errno) + "; " +
              StorageHint(),
          storage_missing);
  }
  std::FILE* f = file.get();
  std::string line;
  bool found = false;
  long lines = 0;
  while (!found && textio::ReadLine(f, line)) {
    ++lines;
    found = line.find("routing_model") != std::string::npos;
  }
  if (!found) {
    Fatal("error looking for the section routing_model in " + path + ": its " +
              std::to_string(lines) + " lines hold no line with \"routing_model\"; " +
              StorageHint(),
          routing_err::storage_mismatch);
  }
  bool debt_found = true;
  for (size_t i = 1; i < routing_subbasins.size(); ++i)
    debt_found = routing_subbasins[i]->ReadStorageState(f, path) && debt_found;
  if (!debt_found)
    *diag << "WARNING: the storage content file " << path
          << " holds no river debt (written by an older version): the rivers start owing "
             "the soil nothing"
          << "[end-entry]";
  if (!ReadNextStepWater(f, path))
    *diag << "WARNING: the storage content file " << path
          << " holds no water that routing left for the next step (written by an older "
             "version): the first step takes no river or reservoir water for irrigation, and "
             "an internal inflow fed by an abstraction of a description routed after it "
             "starts from what the start-up left there"
          << "[end-entry]";
}

// The codes of the internal inflows, rising. Constant inflows keep what the control file
// gives, external ones read their file each step: only internal ones carry water over.
std::vector<int> abflussmodellklasse::InternalInflowCodes() const {
  std::vector<int> codes;
  for (size_t i = 1; i < routing_subbasins.size(); ++i) {
    const routingclass& r = *routing_subbasins[i];
    for (int z = 1; z <= r.inflow_count; ++z)
      if (r.inflow_modes[z] == inflow_mode::intern) codes.push_back(r.inflow_codes[z]);
  }
  std::sort(codes.begin(), codes.end());
  return codes;
}

// The river and reservoir water each subbasin offers the next step's irrigation, with
// their concentrations, and the water each internal inflow's slot holds for the next step
// (one fed from a description routed after it takes this step's abstraction).
void abflussmodellklasse::WriteNextStepWater(std::FILE* f) const {
  const std::vector<int> inflows = InternalInflowCodes();
  std::fprintf(f, "%d %zu %s zones, internal inflows)\n", nzones, inflows.size(), next_step_label);
  for (int z = 1; z <= nzones; ++z) {
    std::fprintf(f, "%d ", z);
    for (const irrigation_limits* a : {maxirrig.get(), from_reservoirs.get()})
      for (int i = 0; i <= ntracers; ++i)
        std::fprintf(f, "%s ", textio::RoundTrip((*a)[i][z]).c_str());
    std::fprintf(f,
                 "(zone %d: river water, then reservoir water for irrigation [mm/step], each "
                 "with its %d concentrations)\n",
                 z, ntracers);
  }
  for (int k : inflows) {
    std::fprintf(f, "%d ", k);
    for (int i = 0; i <= ntracers; ++i) {
      const float v = zone_flow.empty() ? 0.0f : zone_flow[i][nzones + k];
      std::fprintf(f, "%s ", textio::RoundTrip(v).c_str());
    }
    std::fprintf(f, "(inflow %d: its water for the next step and %d concentrations)\n", k,
                 ntracers);
  }
}

bool abflussmodellklasse::ReadNextStepWater(std::FILE* f, const std::string& path) {
  // A file of an older version goes on with the soil section or ends here.
  std::string line;
  long line_start = 0;
  do {
    line_start = std::ftell(f);
    if (!textio::ReadLine(f, line)) return false;
  } while (line.find_first_not_of(" \t\r") == std::string::npos);
  if (line.find(next_step_label) == std::string::npos) return false;
  storage_file = f;
  storage_path = path;
  storage_item = "the water routing leaves for the next step";
  struct forget {
    abflussmodellklasse& m;
    ~forget() { m.storage_file = nullptr; }
  } const forget_file{*this};
  if (std::fseek(f, line_start, SEEK_SET) != 0)
    StoredValueDiffers("number of subbasins", nzones, unreadable);
  const std::vector<int> inflows = InternalInflowCodes();
  ExpectStored(f, nzones, "number of subbasins");
  ExpectStored(f, static_cast<long>(inflows.size()), "number of internal inflows");
  SkipLine(f);
  const auto value = [&](float& v, int count) {
    if (std::fscanf(f, "%f", &v) == 1) return;
    Fatal("error reading " + storage_item + " in file " + path + "; " +
              textio::PlaceInFile(f, true) + " where " + std::to_string(count) +
              " numbers were expected; " + StorageHint(),
          routing_err::storage_mismatch);
  };
  float unused = 0;
  for (int z = 1; z <= nzones; ++z) {
    storage_item = "the irrigation water of subbasin " + std::to_string(z);
    ExpectStored(f, z, "subbasin index");
    for (irrigation_limits* a : {maxirrig.get(), from_reservoirs.get()})
      for (int i = 0; i <= ntracers; ++i) value((*a)[i][z], 2 * (ntracers + 1));
    SkipLine(f);
  }
  for (int k : inflows) {
    storage_item = "the water of inflow " + std::to_string(k);
    ExpectStored(f, k, "inflow code");
    for (int i = 0; i <= ntracers; ++i)
      value(zone_flow.empty() ? unused : zone_flow[i][nzones + k], ntracers + 1);
    SkipLine(f);
  }
  return true;
}

void abflussmodellklasse::WriteStorageSection() {
  if (run_end_writes::RunFailed()) return;  // the run's state is half a step
  const std::string path = ResolvedPath(output_dir, storage_file_name);
  std::string reason;
  file_handle file(textio::OpenOutput(path, "wt", reason), &std::fclose);
  if (!file) {
    if (storage_name_given)
      *diag << "WARNING: couldn\u00b4t open file \"" << path
            << "\" \n(model version doesn\u00b4t support this feature or write access error)"
            << ": " << reason << "[end-entry]";
    else
      *diag << "WARNING: couldn\u00b4t open file " << path
            << " \n(no filename was given or model version \ndoesn\u00b4t support this feature "
               "or the current user has no write access)"
            << ": " << reason << "[end-entry]";
    return;
  }
  std::FILE* f = file.get();
  std::fprintf(f, "[routing_model]\n");
  for (size_t i = 1; i < routing_subbasins.size(); ++i) routing_subbasins[i]->WriteStorageState(f);
  WriteNextStepWater(f);
  std::fprintf(f, "\n");
  // A full disk often shows only when the buffer is flushed at the close.
  if (!textio::CloseWritten(file.release()))
    Fatal("error writing " + path + " (disk full or no permission?)", err::grid_write);
}

// -- one routing subbasin --

void routingclass::WriteStorageState(std::FILE* f) {
  std::fprintf(f, "%d (routing subbasin with tributaries", tg_code);
  for (int c = 1; c <= ol_count; ++c) std::fprintf(f, " %d", channel_codes[c]);
  std::fprintf(f, "\n");

  for (int c = 1; c <= ol_count + sumtrib_count; ++c) {
    const int count = wqtab[c].storage_elements + nsubint;
    for (int slot : ChannelSlots(c)) {
      for (int i = 0; i <= ntracers; ++i) {
        std::fprintf(f, "%d %d (tracer/flow index and tributary subbasin)\n", i, slot);
        WriteValues(f, (*lag_buffer)[i][slot], count, true);
      }
      WriteSubchannels(f, c);
      if (river != nullptr) {
        const riverflow_table_entry& e = (*river)[slot];
        for (int i = 0; i <= ntracers; ++i)
          std::fprintf(f, "%s ", textio::RoundTrip(e.flow_mm[i]).c_str());
        std::fprintf(f, "(riverflow_table[%d].flow_mm[%d])\n", slot, ntracers + 1);
        std::fprintf(f, "%s %s (riverflow_table[%d].flowm3s/speed\n",
                     textio::RoundTrip(e.flowm3s).c_str(), textio::RoundTrip(e.speed).c_str(),
                     slot);
        // What the soil took that this river could not give yet: paid from its next flows.
        std::fprintf(f, "%s %s %d)\n", textio::RoundTrip(river_owed_m3[slot]).c_str(), debt_label,
                     slot);
      }
    }
  }

  for (int k = 1; k <= inflow_count; ++k) {
    const int c = ol_count + sumtrib_count + k;
    const int slot = nzones + inflow_codes[k];
    const int count = wqtab[c].storage_elements + nsubint;
    for (int i = 0; i <= ntracers; ++i) {
      std::fprintf(f, "%d %d (tracer/flow index and external inflow)\n", i, slot);
      WriteValues(f, (*lag_buffer)[i][slot], count, false);
    }
    std::fprintf(f, "\n");
    // The inflow channel's own sub-channels, so that a warm start restores them.
    WriteSubchannels(f, c);
  }

  std::fprintf(f, "%d (number of reservoirs)\n", reservoir_count);
  for (int r = 1; r <= reservoir_count; ++r) {
    for (int i = 0; i <= ntracers; ++i)
      std::fprintf(f, "%s ", textio::RoundTrip(reservoirs[r].element_state[i]).c_str());
    std::fprintf(f, " (reservoir %d)\n", r);
  }
  std::fprintf(f, "\n\n");
}

// Outflows, flood shares (one per sub-interval slot) and lag end of each sub-channel of
// channel c.
void routingclass::WriteSubchannels(std::FILE* f, int c) {
  channel_table& w = wqtab[c];
  for (int s = 1; s <= w.nsub; ++s) {
    for (int t = 1; t <= nsubint; ++t)
      std::fprintf(f, "%s ", textio::RoundTrip(w.Out(s, t)).c_str());
    std::fprintf(f, " (wqtab[local tributary %d].Qaus[subchannel %d][1..%d])\n", c, s, nsubint);
    for (int t = 1; t <= nsubint; ++t)
      std::fprintf(f, "%s ", textio::RoundTrip(w.Share(s, t)).c_str());
    std::fprintf(f, "(wqtab[local tributary %d].qvzuq[subchannel %d])\n", c, s);
    std::fprintf(f, "%d (wqtab[local tributary %d].lag_end[subchannel %d])\n", w.lag_end[s], c, s);
  }
}

void routingclass::StorageReadFault(const std::string& what, const std::string& path, int position,
                                    const std::string& expected) {
  std::ostringstream text;
  text << "error reading " << what << " in file " << path << " (position " << position << ")"
       << "; " << textio::PlaceInFile(storage_file, true) << " where the block of routing subbasin "
       << tg_code << " expects " << expected << "; " << teilmodellklasse::StorageHint();
  Fatal(text.str(), routing_err::storage_mismatch);
}

bool routingclass::ReadStorageState(std::FILE* f, const std::string& path) {
  int position = 1;
  bool debt_found = true;
  int code = 0;
  storage_file = f;
  // A failed read reports the word met at `at` (a value read already) or where it stopped.
  const auto fault = [&](long at, const char* what, const std::string& expected) {
    if (at >= 0) std::fseek(f, at, SEEK_SET);
    StorageReadFault(what, path, position, expected);
  };
  const auto number = [](const char* what, int count) {
    return std::to_string(count) + " value" + (count == 1 ? "" : "s") + " of " + what;
  };
  long at = std::ftell(f);
  if (std::fscanf(f, "%d", &code) != 1 || code != tg_code)
    fault(at, "subbasin code", "its code " + std::to_string(tg_code));
  SkipLine(f);

  // Tracer line and the buffer values of tracer i at slot.
  const auto read_buffer = [&](int i, int slot, int count) {
    ++position;
    int tracer = -1, index = -1;
    at = std::ftell(f);
    const int got = std::fscanf(f, "%d %d", &tracer, &index);
    const std::string line = "the line \"" + std::to_string(i) + " " + std::to_string(slot) +
                             " (tracer/flow index and ...)\"";
    if (got < 1 || tracer != i) fault(at, "tracer code", line);
    if (got < 2 || index != slot) fault(at, "tributary index", line);
    SkipLine(f);
    std::vector<float>& buffer = (*lag_buffer)[i][slot];
    for (int p = 1; p <= count; ++p)
      if (std::fscanf(f, "%f", &buffer[p]) != 1)
        fault(-1, "lag buffer", number("the lag buffer", count));
  };
  const auto read_subchannels = [&](int c) {
    channel_table& w = wqtab[c];
    for (int s = 1; s <= w.nsub; ++s) {
      position += 2;
      for (int t = 1; t <= nsubint; ++t)
        if (std::fscanf(f, "%f", &w.Out(s, t)) != 1) fault(-1, "Qaus", number("Qaus", nsubint));
      SkipLine(f);
      for (int t = 1; t <= nsubint; ++t)
        if (std::fscanf(f, "%f", &w.Share(s, t)) != 1) fault(-1, "qvzuq", number("qvzuq", nsubint));
      SkipLine(f);
      // The lag end must lie where a lag of this table can put it, or routing would
      // leave the sub-channel's block.
      int end = 0;
      const int first = (s - 1) * w.block + nsubint;
      at = std::ftell(f);
      if (std::fscanf(f, "%d", &end) != 1 || end < first || end > first + w.max_delta) {
        fault(at, "lag end",
              "a lag end from " + std::to_string(first) + " to " +
                  std::to_string(first + w.max_delta));
      }
      w.lag_end[s] = end;
      SkipLine(f);
    }
  };

  for (int c = 1; c <= ol_count + sumtrib_count; ++c) {
    const int count = wqtab[c].storage_elements + nsubint;
    for (int slot : ChannelSlots(c)) {
      for (int i = 0; i <= ntracers; ++i) read_buffer(i, slot, count);
      read_subchannels(c);
      if (river != nullptr) {
        position += 2;
        riverflow_table_entry& e = (*river)[slot];
        for (int i = 0; i <= ntracers; ++i)
          if (std::fscanf(f, "%lf", &e.flow_mm[i]) != 1)
            fault(-1, "flow_mm", number("flow_mm", ntracers + 1));
        SkipLine(f);
        if (std::fscanf(f, "%lf %lf", &e.flowm3s, &e.speed) != 2)
          fault(-1, "flowm3s/speed", "flowm3s and speed");
        SkipLine(f);
        // A file of an older version has no debt line: the line read belongs to what
        // follows and is put back.
        const long line_start = std::ftell(f);
        std::string line;
        if (line_start >= 0 && textio::ReadLine(f, line) &&
            line.find(debt_label) != std::string::npos) {
          double owed = 0;
          if (std::sscanf(line.c_str(), "%lf", &owed) != 1 || !std::isfinite(owed) || owed < 0)
            fault(line_start, "river debt", "a river debt [m3] of 0 or more");
          river_owed_m3[slot] = owed;
        } else {
          if (line_start < 0 || std::fseek(f, line_start, SEEK_SET) != 0)
            fault(-1, "river debt", "a river debt [m3] of 0 or more");
          debt_found = false;
        }
      }
    }
  }

  for (int k = 1; k <= inflow_count; ++k) {
    const int c = ol_count + sumtrib_count + k;
    const int slot = nzones + inflow_codes[k];
    for (int i = 0; i <= ntracers; ++i) read_buffer(i, slot, wqtab[c].storage_elements + nsubint);
    SkipLine(f);
    read_subchannels(c);
  }

  int count = -1;
  ++position;
  at = std::ftell(f);
  if (std::fscanf(f, "%d", &count) != 1 || count != reservoir_count)
    fault(at, "reservoir code", "its number of reservoirs, " + std::to_string(reservoir_count));
  SkipLine(f);
  for (int r = 1; r <= reservoir_count; ++r) {
    for (int i = 0; i <= ntracers; ++i)
      if (std::fscanf(f, "%lf", &reservoirs[r].element_state[i]) != 1)
        fault(-1, "reservoir state", number("the state of a reservoir", ntracers + 1));
    SkipLine(f);
  }
  storage_file = nullptr;
  return debt_found;
}
