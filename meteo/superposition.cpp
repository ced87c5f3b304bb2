// Regional superposition: the section with its definitions, their parsing and checks,
// and the step of every definition.
#include "meteo/superposition.h"

#include <cmath>
#include <cstdlib>

#include "framework/textio.h"

namespace {

// -- constants --

constexpr char owner_name[] = "RegionalSuperposition";
// The comma separates too, so weights need a decimal point: "0,5" arrives as the two tokens 0 and
// 5.
constexpr char list_delimiters[] = "\n\t ;,";
constexpr int statistics_precision = 4;        // decimals of the statistics rows
constexpr double weight_sum_tolerance = 1e-4;  // allowed distance of a weight sum from 1

// An empty result means that the text holds nothing but blanks; RequiredValue uses this to detect
// a missing value.
std::string FirstWord(const std::string& text) {
  std::vector<std::string> words;
  Tokenize(text, " \t\r\n", words);
  return words.empty() ? std::string() : words.front();
}

// Reads up to the first character that is not a digit; text that does not start with a number
// gives 0.
long Integer(const std::string& text) {
  return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

// -- tokens --

std::size_t Tokenize(const std::string& text, const std::string& delimiters,
                     std::vector<std::string>& list) {
  // Tokens are appended: list is not cleared, and the returned size includes what it held before.
  auto is_delimiter = [&](char ch) { return delimiters.find(ch) != std::string::npos; };
  // Quoting applies only where the quote is not itself a delimiter. With blanks as delimiters, a
  // "b c" d gives three tokens, the second one with its quotes and inner blank.
  const bool quotes = !is_delimiter('"');
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n && is_delimiter(text[i])) ++i;
  while (i < n) {
    const std::size_t start = i;
    if (quotes && text[i] == '"') {
      // Up to the next quote that a single backslash does not escape.
      std::size_t j = i + 1;
      for (; j < n; ++j) {
        if (text[j] != '"') continue;
        // A quote after one backslash belongs to the token; after two, the backslash itself is the
        // escaped character and the quote closes the token.
        const bool escaped = text[j - 1] == '\\' && !(j >= 2 && text[j - 2] == '\\');
        if (!escaped) break;
      }
      // Without a closing quote the token takes the rest of the text.
      i = j < n ? j + 1 : n;
    } else {
      while (i < n && !is_delimiter(text[i])) ++i;
    }
    list.push_back(text.substr(start, i - start));
    while (i < n && is_delimiter(text[i])) ++i;
  }
  return list.size();
}

// -- a definition --

cSuperposition::cSuperposition(RegionalSuperposition& owner, const std::string& definition_text)
    : definition_text(definition_text), owner(owner) {
  // Without a brace, find returns npos: the whole text is then taken as the name and body stays
  // empty.
  const std::size_t brace = definition_text.find('{');
  // The name identifies the output grid: an empty one would leave its registry entry
  // looking free.
  std::vector<std::string> words;
  Tokenize(definition_text.substr(0, brace), " \t\r\n", words);
  if (words.size() != 1) {
    std::string shown;
    for (const std::string& w : words) shown += (shown.empty() ? "" : " ") + w;
    // The position is size() + 1 because ReadDefinitions appends a definition only after its
    // constructor has returned. The call has to leave by an exception, since words.front() below
    // needs a word.
    owner.ControlFileError("name (one word before \"{\") of superposition definition " +
                               std::to_string(owner.definitions.size() + 1) + " (\"" +
                               shown.substr(0, 60) + "\") in ",
                           std::string(owner_name) + " ");
  }
  name = words.front();
  std::string body;
  if (brace != std::string::npos) {
    const std::size_t close = definition_text.find('}', brace);
    body = definition_text.substr(
        brace + 1, close == std::string::npos ? std::string::npos : close - brace + 2);
  }
  // A constructor that throws is not followed by its destructor, so the output matrix and its
  // registry entry have to be given back by hand before the exception goes on.
  try {
    std::size_t rest = 0, after = 0;
    // Each round reads one input: its grid, then its regions, then its weights. rest moves behind
    // every key found, so the next search cannot hit the same key again and the loop ends after
    // the last input.
    while (body.find("entityinputgrid", rest) != std::string::npos) {
      superposition_input in;
      in.identifier = FirstWord(ValueOf(body, rest, "entityinputgrid", false, after));
      rest = after;
      in.grid_index = owner.RequireGrid(in.identifier);
      // The grid pointer is kept for all steps, so the input grid must stay allocated at this
      // address as long as the definition calculates.
      in.grid = owner.memory_grids[in.grid_index].grid;
      const std::string regions = ValueOf(body, rest, "regions", true, after);
      if (after != std::string::npos) rest = after;
      ReadRegions(in, regions);
      const std::string weights = ValueOf(body, rest, "weights", true, after);
      if (after != std::string::npos) rest = after;
      ReadWeights(in, weights);
      inputs.push_back(std::move(in));
    }
    // Has to wait until all inputs are read, because the sums run across them.
    CheckWeightSums();
    // RequiredValue does not move rest, so these four keys may stand in any order behind the last
    // input's weights.
    output_file = FirstWord(RequiredValue(body, rest, "outputgrid"));
    writecode = static_cast<int>(Integer(RequiredValue(body, rest, "writecode")));
    table_file = FirstWord(RequiredValue(body, rest, "outputtable"));
    statcode = static_cast<int>(Integer(RequiredValue(body, rest, "statcode")));
    // Needs the file names and codes read above. BindLayers can still fail afterwards; the handler
    // below then takes the new grid back.
    MakeOutput();
    BindLayers();
  } catch (...) {
    FreeMemory();
    throw;
  }
}

std::string cSuperposition::ValueOf(const std::string& body, std::size_t from,
                                    const std::string& key, bool skip_one,
                                    std::size_t& after_key) const {
  // after_key stays npos only when the key itself is missing. A key without its "=" or ";" gives
  // an empty value but still sets after_key, so the caller moves on past it.
  after_key = std::string::npos;
  const std::size_t at = body.find(key, from);
  if (at == std::string::npos) return {};
  after_key = at + key.size();
  // With skip_one the search starts one character behind the key: "regions = 3 7;" gives " 3 7",
  // blanks included.
  const std::size_t equals = body.find('=', after_key + (skip_one ? 1 : 0));
  if (equals == std::string::npos) return {};
  const std::size_t end = body.find(';', equals + 1);
  if (end == std::string::npos) return {};
  return body.substr(equals + 1, end - equals - 1);
}

std::string cSuperposition::RequiredValue(const std::string& body, std::size_t from,
                                          const std::string& key) {
  std::size_t after = 0;
  const std::string value = ValueOf(body, from, key, true, after);
  // A value of blanks only counts as missing, just like an absent key.
  if (FirstWord(value).empty())
    owner.ControlFileError("\"" + key + "\" of the superposition " + name + " in ",
                           std::string(owner_name) + " ");
  return value;
}

// Accepts only the complete list of region codes in rank order, so that position x in the list is
// rank x and Calculate can pick weights by rank. If codes 3, 7 and 12 have ranks 1, 2 and 3, "3 7
// 12" passes, while "7 3 12" fails at position 1 because 7 has rank 2.
void cSuperposition::ReadRegions(superposition_input& in, const std::string& value) {
  std::vector<std::string> tokens;
  const int count = static_cast<int>(Tokenize(value, list_delimiters, tokens));
  diagstream& d = *owner.diag;
  auto head = [&] {
    d << "FATAL: \nerror reading regions in " << owner_name << " entity: " << name << ", inputgrid "
      << in.identifier;
  };
  if (count != owner.nregions) {
    head();
    d << "\nThe number of regions here (" << count << ") does not equal the number of"
      << "\nregions in the regiongrid (" << owner.nregions << ")\n"
      << "[end-entry]";
    throw superposition_err::definition;
  }
  for (int x = 1; x <= count; ++x) {
    const long code = Integer(tokens[static_cast<std::size_t>(x - 1)]);
    in.region_codes.push_back(static_cast<int>(code));
    if (!owner.region_index) continue;  // no ranking to check the codes against
    // The range test has to come before the lookup, since region_index is read only for codes 0 to
    // max_region_code. Rank 0 marks a code that has no region.
    const bool known = code >= 0 && code <= owner.max_region_code && owner.region_index[code] != 0;
    if (!known) {
      head();
      d << "\nregion on position " << x << " was read as " << code
        << "\nThere is now region with this code in the region grid\n"
        << "\nOnly the region codes from the region grid must be listet in ascending order here\n"
        << "regardless of their actual weight for this superposition instance\n"
        << "[end-entry]";
      throw superposition_err::definition;
    }
    if (owner.region_index[code] != x) {
      head();
      d << "\nregion on position " << x << " in the region list should have value "
        << owner.region_code_of_rank[static_cast<std::size_t>(x)] << "\nbut was read as " << code
        << "\nAll regions must be listet in ascending order here\n"
        << "regardless of their actual weight for this superposition instance\n"
        << "[end-entry]";
      throw superposition_err::definition;
    }
  }
}

void cSuperposition::ReadWeights(superposition_input& in, const std::string& value) {
  std::vector<std::string> tokens;
  const int count = static_cast<int>(Tokenize(value, list_delimiters, tokens));
  // One weight per rank is required: CheckWeightSums and Calculate read weights[rank - 1] without
  // a bounds check of their own.
  if (count != owner.nregions) {
    *owner.diag << "FATAL: \nerror reading weights for regions in " << owner_name
                << " entity: " << name << ", inputgrid " << in.identifier
                << "\nThe number of regions (" << owner.nregions
                << ") does not equal the number of weights (" << count << ")\n"
                << "[end-entry]";
    throw superposition_err::definition;
  }
  for (const std::string& t : tokens)
    in.weights.push_back(static_cast<float>(std::strtod(t.c_str(), nullptr)));
}

// The weights of every region rank sum to 1 over the inputs; without inputs region 1
// fails with the sum 0.
void cSuperposition::CheckWeightSums() {
  const int ranks = inputs.empty() ? std::max(owner.nregions, 1) : owner.nregions;
  for (int rank = 1; rank <= ranks; ++rank) {
    float sum = 0;
    for (const superposition_input& in : inputs)
      sum += in.weights[static_cast<std::size_t>(rank - 1)];
    // The tolerance admits rounded fractions: three weights of 0.33333 pass, three of 0.333 miss 1
    // by 0.001 and fail. Written this way round, the test also fails a sum that is not a number.
    if (std::fabs(sum - 1.0) <= weight_sum_tolerance) continue;
    *owner.diag << "FATAL: \nerror reading weights for regions in " << owner_name
                << "\nentity: " << name << "\nregion " << rank
                << ": The sum of all weights is not 1.0 but " << sum << " \n"
                << "[end-entry]";
    throw superposition_err::definition;
  }
}

void cSuperposition::MakeOutput() {
  const int entry = owner.FreeGridIndex();
  // Checked before the matrix is allocated, so a full registry leaves no grid to give back.
  if (entry >= registry_size)
    owner.Fatal(
        "no free grid anymore, allowed number of grids is " + std::to_string(registry_size) + "!",
        err::registry_full);
  const int rows = owner.nrows, cols = owner.ncols;
  output_grid = owner.matrix(1, rows, 1, cols);
  // Registry entry 1 serves as the zone grid. Cells without a zone get nodata here and are skipped
  // by Calculate, so they keep it through all steps; the others start at 0.
  float** const zone = owner.memory_grids[1].grid;
  for (int r = 1; r <= rows; ++r)
    for (int c = 1; c <= cols; ++c)
      output_grid[r][c] = zone[r][c] == owner.nodata_value ? owner.nodata_value : 0.f;
  owner.RegisterGrid(entry, output_file, output_grid, nullptr, 0, name, writecode);
  // Set only after registration, because FreeMemory takes an index above 0 as the sign that there
  // may be an entry to remove.
  output_grid_index = entry;

  // The definition works on its own copy of the zone records, with counts and sums reset, so its
  // statistics do not mix with those of other definitions. Index 0 is copied as well, hence nzones
  // + 1.
  zone_records.assign(owner.zones, owner.zones + owner.nzones + 1);
  for (zone_record& z : zone_records) z.n = z.sx = 0;
  int error = 0;
  statistics = std::make_unique<zonalstatistic>(
      &error, owner.diag, owner.statfile_registry, owner.statfile_registry_size,
      owner.rel_cell_area, rows, cols, zone_records.data(), owner.nzones, statcode,
      statistics_precision, table_file, owner.output_dir, owner.output_list_count,
      owner.output_list);
  // Thrown as an int, which the constructor of RegionalSuperposition passes on unchanged.
  if (error != 0) throw error;
  statistics->WriteHeader(name, owner_name, owner.statfile_registry, owner.statfile_registry_size);
}

// The region layers present with the run's regions; none without a region ranking.
void cSuperposition::BindLayers() {
  if (!owner.region_index) {
    // This definition's own count, not the owner's. With 0 the layer loop in Calculate does not
    // run, so the null region_index is not read and cells with a zone come out as 0.
    nregions = 0;
    return;
  }
  nregions = owner.nregions;
  const char* regions[4] = {"", "regression_regions", "regression_regions2", "regression_regions3"};
  // At most three layers are bound, and only as many as there are regions: with two regions the
  // third pair of grids need not exist.
  for (int layer = 1; layer <= std::min(nregions, 3); ++layer) {
    layer_index[layer] = owner.RequireGrid(regions[layer]);
    weight_index[layer] = owner.RequireGrid("regression_weights" + std::to_string(layer));
    region_layer[layer] = owner.memory_grids[layer_index[layer]].grid;
    weight_layer[layer] = owner.memory_grids[weight_index[layer]].grid;
  }
}

// Each cell becomes the sum, over its region layers and all inputs, of input value * weight of the
// region * transition weight of the layer. For inputs 10 and 20, layer 1 with transition 0.75 and
// weights 1 and 0, and layer 2 with 0.25 and weights 0.5 and 0.5, the result is 7.5 + 1.25 + 2.5 =
// 11.25. The date is stored for WriteOutput, which closes the step opened here.
void cSuperposition::Calculate(long step_hour, long step_day, long step_month, long step_year) {
  hour = step_hour;
  day = step_day;
  month = step_month;
  year = step_year;
  statistics->BeginStep();
  const int rows = owner.nrows, layers = std::min(nregions, 3), max_code = owner.max_region_code;
  const int* const rank_of = owner.region_index;
  const float nodata = owner.nodata_value;
  float** const zone = owner.memory_grids[1].grid;
  const row_extent* const extents = owner.row_extents;
  const std::vector<superposition_input>& in = inputs;
#pragma omp parallel for schedule(runtime)
  // The rows can run in parallel because each thread writes only the output cells of its own rows
  // and the sums are local to a cell. The statistics would be shared and therefore stay out of
  // this loop.
  for (int r = 1; r <= rows; ++r) {
    for (int c = extents[r].first; c <= extents[r].last; ++c) {
      if (zone[r][c] == nodata) continue;
      float out = 0;
      for (int layer = 1; layer <= layers; ++layer) {
        // The layer holds region codes as floats. The test below checks the range before rank_of
        // is indexed.
        const int code = static_cast<int>(region_layer[layer][r][c]);
        // A neighbouring layer without a region adds nothing.
        if (code <= 0 || code > max_code || rank_of[code] == 0) continue;
        // Ranks count from 1, the weights of an input from 0.
        const std::size_t k = static_cast<std::size_t>(rank_of[code] - 1);
        const float transition = weight_layer[layer][r][c];
        for (const superposition_input& g : in)
          out = g.grid[r][c] * g.weights[k] * transition + out;
      }
      output_grid[r][c] = out;
    }
  }
  // Serially and in row order, so the sums do not depend on the thread count.
  for (int r = 1; r <= rows; ++r)
    for (int c = extents[r].first; c <= extents[r].last; ++c)
      if (zone[r][c] != nodata)
        statistics->Add(r, c, owner.zone_index[static_cast<int>(zone[r][c])], output_grid[r][c],
                        1.0);
}

// Belongs after Calculate of the same step: it writes that grid and ends the statistics under the
// date stored there.
void cSuperposition::WriteOutput() {
  owner.WriteGridOutput(output_grid_index);
  statistics->EndStep(year, month, day, hour, 1);
}

void cSuperposition::FlushBuffers() {
  // The statistics are gone once FreeMemory has run.
  if (statistics) statistics->Flush();
}

// Can be called repeatedly, and on a definition that was only partly built: what has been released
// is set to null or emptied, and what was never made is passed over.
void cSuperposition::FreeMemory() {
  if (output_grid) {
    // The entry is removed only while it still points to this matrix, and before the matrix is
    // freed, so the registry does not keep a pointer to released memory.
    if (output_grid_index > 0 && owner.memory_grids[output_grid_index].grid == output_grid)
      owner.UnregisterGrid(output_grid_index);
    owner.free_matrix(output_grid, 1, owner.nrows, 1, owner.ncols);
    output_grid = nullptr;
    output_grid_index = 0;
  }
  // The statistics were given the data of zone_records, so they go first and the records are
  // cleared after them.
  if (statistics) {
    statistics->FreeMemory();
    statistics.reset();
  }
  zone_records.clear();
}

// -- the sub-model --

RegionalSuperposition::RegionalSuperposition(diagstream* diag, const std::string& control_file_path,
                                             const submodel_settings& run, int substeps,
                                             statfile_entry* statfile_registry,
                                             int statfile_registry_size, int nregions,
                                             int max_region_code, int* region_index)
    : teilmodellklasse(diag, owner_name, control_file_path, run, substeps),
      statfile_registry(statfile_registry),
      statfile_registry_size(statfile_registry_size),
      nregions(nregions),
      max_region_code(max_region_code),
      region_index(region_index) {
  // A section that is switched off reads no definitions; the step, output and flush methods return
  // early on the same flag.
  if (flow_control == 0) return;
  try {
    // Inverts region_index for the messages of ReadRegions: if code 7 has rank 2, element 2
    // becomes 7. Element 0 stays unused.
    region_code_of_rank.assign(static_cast<std::size_t>(std::max(nregions, 0)) + 1, 0);
    if (region_index)
      for (int code = 0; code <= max_region_code; ++code)
        if (region_index[code] >= 1 && region_index[code] <= nregions)
          region_code_of_rank[static_cast<std::size_t>(region_index[code])] = code;
    ReadDefinitions();
  } catch (int) {
    // The destructor does not run after a throwing constructor, so the file and the definitions
    // built so far are released here. Int codes go on as they are; any other exception is turned
    // into the code for unexpected errors.
    Release();
    throw;
  } catch (...) {
    Release();
    throw superposition_err::unexpected;
  }
}

RegionalSuperposition::~RegionalSuperposition() {
  Release();
}

void RegionalSuperposition::ReadDefinitions() {
  std::string line;
  if (!textio::ReadLine(control_file, line) || line.find("NumberOfEntities") == std::string::npos)
    Fatal("could not read \"NumberOfEntities\" keyword in section [" + name + "]\n\n",
          superposition_err::no_entity_count);
  const std::size_t equals = line.find('=');
  // Without "=" entity_count keeps its value; without ";" the number is read from the rest of the
  // line.
  if (equals != std::string::npos)
    entity_count =
        static_cast<int>(Integer(line.substr(equals + 1, line.find(';', equals) - equals - 1)));
  for (int e = 1; e <= entity_count; ++e) {
    std::string text;
    // Lines are collected up to the first one with "}". Whatever follows the brace on that line
    // stays with this definition, so the next one has to begin on a new line.
    while (text.find('}') == std::string::npos) {
      if (!textio::ReadLine(control_file, line))
        ControlFileError("closing \"}\" of the superposition " +
                             FirstWord(text.substr(0, text.find('{'))) + " in ",
                         name + " ");
      text += line + "\n";
    }
    definitions.push_back(std::make_unique<cSuperposition>(*this, text));
  }
  const int closed = std::fclose(control_file);
  // Cleared before the result is checked: the stream is finished even when fclose fails, and
  // Release would otherwise close it a second time.
  control_file = nullptr;
  if (closed != 0) Fatal("error closing " + control_file_path, err::control_file_close);
}

void RegionalSuperposition::TimeStep(long step_hour, long step_day, long step_month,
                                     long step_year) {
  // The date is stored even when the section is switched off.
  hour = step_hour;
  day = step_day;
  month = step_month;
  year = step_year;
  if (flow_control == 0) return;
  // Definitions run one after another in the order of the control file; only the rows within one
  // are spread over threads.
  for (auto& d : definitions) d->Calculate(step_hour, step_day, step_month, step_year);
}

void RegionalSuperposition::WriteOutput() {
  if (flow_control == 0) return;
  for (auto& d : definitions) d->WriteOutput();
}

void RegionalSuperposition::FlushBuffers() {
  if (flow_control == 0) return;
  for (auto& d : definitions) d->FlushBuffers();
}

void RegionalSuperposition::FreeMemory() {
  if (flow_control == 0) return;
  // Comes before the base class releases its own memory, because the definitions still use the
  // owner's grid registry and free_matrix.
  Release();
  modelobject::FreeMemory();
}

// Shared by the constructor's handlers, FreeMemory and the destructor. A second call finds no open
// file and no definitions and does nothing.
void RegionalSuperposition::Release() {
  if (control_file) {
    std::fclose(control_file);
    control_file = nullptr;
  }
  // Each definition hands back its matrix and registry entry through the owner before clear()
  // destroys the objects.
  for (auto& d : definitions) d->FreeMemory();
  definitions.clear();
}
