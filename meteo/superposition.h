// Regional superposition: new grids as region-weighted sums of grids of the run.
//
// Each definition of the section names input grids and gives each one weight per region
// of the region grid; in every zone cell its output is the sum over the inputs of value
// times the weight of the cell's region, blended over up to three region layers with
// their transition weights, so that the weights change smoothly near region borders.
// The output grid is registered under the definition's name (a later definition may use
// it as input), written by its write code and summarised per zone.
//
// Section "[RegionalSuperposition]": the flow control parameter and the time interval,
// a line "NumberOfEntities = n;", then n definitions of the form
//   name { entityinputgrid = <grid>; regions = <codes>; weights = <weights>; ...
//          outputgrid = <file>; writecode = <code>; outputtable = <file>; statcode = <code>; }
// Reads:  the input grids; "regression_regions", "regression_regions2",
//         "regression_regions3" (region codes) and "regression_weights1" to
//         "regression_weights3" (transition weights [-]).
// Writes: one grid per definition under its name [unit of the inputs].
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"

namespace superposition_err {
inline constexpr int no_entity_count = 133, definition = 134, unexpected = 103;
}

// Appends the tokens of text to list and returns the list's size. A token runs to the next
// delimiter, or, when it begins with a double quote (not itself a delimiter), to the next
// quote not escaped by a single backslash, quotes kept; unclosed, it runs to the end.
std::size_t Tokenize(const std::string& text, const std::string& delimiters,
                     std::vector<std::string>& list);

// One input grid of a definition with its weight per region rank.
struct superposition_input {
  std::string identifier;
  std::vector<int> region_codes;  // ascending, one per region
  std::vector<float> weights;     // [-] weight of region rank X at X - 1
  float** grid = nullptr;         // not owned
  int grid_index = 0;
};

class RegionalSuperposition;

// One definition: parsed and checked at construction, computed every step.
class cSuperposition {
 public:
  // Throws an integer code after its message when the definition is not valid.
  cSuperposition(RegionalSuperposition& owner, const std::string& definition_text);
  virtual ~cSuperposition() = default;
  cSuperposition(const cSuperposition&) = delete;
  cSuperposition& operator=(const cSuperposition&) = delete;

  virtual void WriteOutput();
  virtual void FlushBuffers();
  virtual void Calculate(long hour, long day, long month, long year);
  virtual void FreeMemory();

  long year = 0, month = 0, day = 0, hour = 0;  // of the step, for the statistics row
  int nregions = 0;                             // 0 without a region rank map
  float** region_layer[4] = {};                 // [1..3] region codes per cell, not owned
  float** weight_layer[4] = {};                 // [1..3] transition weights [-], not owned
  int layer_index[4] = {}, weight_index[4] = {};
  std::string name;
  std::vector<superposition_input> inputs;
  std::string definition_text;
  float** output_grid = nullptr;  // owned
  int writecode = 0;
  int output_grid_index = 0;
  std::string output_file;
  std::vector<zone_record> zone_records;  // 0..nzones
  std::unique_ptr<zonalstatistic> statistics;
  int statcode = 0;
  std::string table_file;

 private:
  RegionalSuperposition& owner;
  // The value of a key in the body from `from` on (empty when absent) and the position
  // after the key. skip_one: one character after the key is passed over.
  std::string ValueOf(const std::string& body, std::size_t from, const std::string& key,
                      bool skip_one, std::size_t& after_key) const;
  // A key every definition must have: 17 when it is missing.
  std::string RequiredValue(const std::string& body, std::size_t from, const std::string& key);
  void ReadRegions(superposition_input& in, const std::string& value);
  void ReadWeights(superposition_input& in, const std::string& value);
  void CheckWeightSums();
  void MakeOutput();
  void BindLayers();
};

class RegionalSuperposition : public teilmodellklasse {
 public:
  // region_index: region rank of every code 0..max_region_code (0: no region), or null
  // when the run ranks no regions. Throws an integer code after its message.
  RegionalSuperposition(diagstream* diag, const std::string& control_file_path,
                        const submodel_settings& run, int substeps,
                        statfile_entry* statfile_registry, int statfile_registry_size, int nregions,
                        int max_region_code, int* region_index);
  ~RegionalSuperposition() override;

  void TimeStep(long hour, long day, long month, long year) override;
  void FreeMemory() override;
  virtual void WriteOutput();
  virtual void FlushBuffers();

  int entity_count = 0;
  statfile_entry* statfile_registry = nullptr;  // not owned
  int statfile_registry_size = 0;
  int nregions = 0;
  int max_region_code = 0;
  int* region_index = nullptr;           // not owned
  std::vector<int> region_code_of_rank;  // [1..nregions]
  std::vector<std::unique_ptr<cSuperposition>> definitions;

 private:
  void ReadDefinitions();
  void Release();
};
