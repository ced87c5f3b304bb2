/*
 * Reads the table of stacked vegetation layers and turns its layer codes into land-use table
 * indices. The reading function builds the entries, has each row parse its own text and compares
 * its layer count with the row before. A row keeps two lists: Landuse_Layers, which the recoding
 * overwrites, and layer_codes, which stays as read and tells the recoding and LayerIndex what a
 * layer was. The order is read, check, recode, then LayerIndex: the check compares Landuse_Layers
 * with land-use codes, so it has to run while they still hold codes.
 */
#include "control/multilayer.h"

#include <cstdlib>
#include <sstream>

#include "control/tables.h"
#include "framework/diagstream.h"

namespace {

// Carries the reason from the value helpers to Read, which adds the row's code and turns it into
// multilayer_err::row; it does not leave Read.
struct row_failure {
  std::string why;
};

// A key read below but absent here would be reported as unknown by the warning at the end of Read.
const std::vector<std::string_view> multilayer_keys = {"Landuse_Layers", "k_extinct", "LAI_scale"};

// Equal to the initial values of the members in the header; a change has to be made in both
// places.
inline constexpr double default_k_extinct = 0.3;
inline constexpr double default_lai_scale = 10.0;

// A key's value by the string-to-double conversion (0 without a number), or fallback
// when the key is absent.
double ConvertedValue(const std::string& text, std::string_view key, double fallback) {
  // An absent key is fine, but a key that is present without a readable value fails the row.
  if (!HasKey(text, key)) return fallback;
  const auto value = KeyValueText(text, key);
  if (!value) throw row_failure{RequiredKeyFault(text, key, multilayer_keys)};
  return std::strtod(value->c_str(), nullptr);
}

}  // namespace

// -- row --

void multilayer_landuse_entry::Read(diagstream& diag, const std::string& entry_text) {
  if (!HasKey(entry_text, "Landuse_Layers")) {
    diag << "FATAL: multiple landuse table: parameter Landuse_Layers not found "
         << WithReason(entry_text, RequiredKeyFault(entry_text, "Landuse_Layers", multilayer_keys))
                .c_str()
         << "[end-entry]";
    throw multilayer_err::row;
  }
  try {
    ReadEntryHead(entry_text, code, name);
    read_code = code;
    ReadLayerCodeList(entry_text);
    k_extinct = ConvertedValue(entry_text, "k_extinct", default_k_extinct);
    LAI_scale = ConvertedValue(entry_text, "LAI_scale", default_lai_scale);
  } catch (const row_failure& failure) {
    diag << "FATAL: multilayer_landuse_table code " << code
         << ": some parameters couldn't be read\n"
         << WithReason(entry_text, failure.why).c_str() << "[end-entry]";
    throw multilayer_err::row;
  }
  // A misspelt optional key ends up here: the row is kept, with the default in its place.
  if (const std::string unknown = UnknownKeys(entry_text, multilayer_keys); !unknown.empty())
    diag << "WARNING: multilayer_landuse_table code " << code << " (" << name << "): " << unknown
         << " is no key of the multilayer land use table and is not read"
         << "[end-entry]";
}

void multilayer_landuse_entry::ReadLayerCodeList(const std::string& text) {
  const auto value = KeyValueText(text, "Landuse_Layers");
  if (!value) throw row_failure{RequiredKeyFault(text, "Landuse_Layers", multilayer_keys)};
  // Only "," and ";" separate layers; a token that does not start with an integer
  // (empty, blank, a word) is no layer.
  std::vector<std::string> tokens;
  SplitString(*value, ",;", tokens, false);
  // Slot 0 is a placeholder so that layers count from 1: "11, 12, -9999" ends as {3, 11, 12,
  // -9999}. A skipped token leaves no gap, so "11, x, 12" makes 12 layer 2.
  std::vector<int> layers{0};
  for (const auto& token : tokens) {
    std::istringstream in(token + " ");
    int layer_code = 0;
    if (in >> layer_code) layers.push_back(layer_code);
  }
  // A row without any layer cannot give the top layer its land use.
  if (layers.size() < 2)
    throw row_failure{
        "the value of \"Landuse_Layers\" holds no land use code (codes separated by \",\")"};
  layer_count = static_cast<int>(layers.size()) - 1;
  layers[0] = layer_count;
  // Copied before the move below, which gives the contents of layers away.
  Landuse_Layers = layers;
  layer_codes = std::move(layers);
}

float multilayer_landuse_entry::LayerIndex(int layer, float nodata) const {
  if (layer < 1 || layer > layer_count) return nodata;
  // Tests the code as read, since Landuse_Layers may hold an index by now. The row must have been
  // read: an unread entry has a layer_count of 1 but no layers.
  if (IsNoVegetation(layer_codes[layer], nodata)) return nodata;
  return static_cast<float>(Landuse_Layers[layer]);
}

// -- table --

void ReadMultilayerLanduseTable(std::FILE* file, diagstream& diag, const std::string& object_name,
                                std::unique_ptr<multilayer_landuse_entry[]>& table) {
  const int n = ReadRowCount(file, diag, "[multilayer_landuse]", object_name, multilayer_err::row);
  // The layer count of the model comes from row 1.
  if (n < 1) {
    diag << "FATAL: the multilayer landuse table needs at least one row (row count " << n << ")\n"
         << "[end-entry]";
    throw multilayer_err::row;
  }
  table = NewCodedTable<multilayer_landuse_entry>(n);

  std::string text;
  for (int i = 1; i <= n; ++i) {
    multilayer_landuse_entry& row = table[i];
    if (!ReadLine(file, text) || !CollectBlock(file, text)) {
      diag << "FATAL: multilayer_landuse_table code " << row.code
           << ": the control file ends before the \"}\" of the row\n"
           << text.c_str() << "[end-entry]";
      throw multilayer_err::row;
    }
    row.Read(diag, text);
    // Comparing neighbours is enough to make all counts equal to that of row 1. Entry 0 is no row,
    // so the test starts at the second.
    const multilayer_landuse_entry& before = table[i - 1];
    if (i > 1 && row.layer_count != before.layer_count) {
      diag << "FATAL: \nThe numbers of landuse layers has to be equal for all multilayer-landuse "
              "types\n(here: multilayer-landuse type "
           << row.code << ": " << row.layer_count << " layers, but multilayer-landuse type "
           << before.code << ": " << before.layer_count << " layers)\n\n"
           << "[end-entry]";
      throw multilayer_err::layer_counts;
    }
  }
}

// -- layer codes --

void CheckLayerCodes(diagstream& diag, const multilayer_landuse_entry* table,
                     const std::vector<int>& landuse_codes, float nodata) {
  const int rows = table[0].code;
  const std::string separator(71, '-');
  for (int m = 1; m <= rows; ++m) {
    const multilayer_landuse_entry& row = table[m];
    for (int layer = 1; layer <= row.layer_count; ++layer) {
      const int code = row.Landuse_Layers[layer];
      if (IsNoVegetation(code, nodata)) {
        if (layer > 1) continue;
        diag << "FATAL: \n\n"
             << separator
             << "\nError: the first Layer code of each MultiLayer-Landuse Entry \nmust be a valid "
                "entry (not 9999 or larger):\nHere, line "
             << m << " contains " << code << " as first layer code.\n"
             << separator << "\n\n"
             << "[end-entry]";
        throw multilayer_err::layer_code;
      }
      bool found = false;
      // Starts at 1, as entry 0 of landuse_codes belongs to no land-use row.
      for (std::size_t l = 1; l < landuse_codes.size() && !found; ++l)
        found = landuse_codes[l] == code;
      if (found) continue;
      diag << "FATAL: \n"
           << separator << "\nError: not all layer codes from landuse " << row.code
           << " from MultiLayer_Landuse-Table\nare present in the landuse-table in the control "
              "file: Here, code "
           << code << " is missing.\n"
           << separator << "\n\n"
           << "[end-entry]";
      throw multilayer_err::layer_code;
    }
  }
}

void RecodeLayerCodes(diagstream& diag, multilayer_landuse_entry* table,
                      const std::vector<int>& landuse_codes, float nodata) {
  const int rows = table[0].code;
  const int n = static_cast<int>(landuse_codes.size()) - 1;
  // Matching the codes as read keeps a layer that already got an index from being
  // replaced again.
  for (int l = 1; l <= n; ++l) {
    const int code = landuse_codes[l];
    // The code is its own index already, so there is nothing to replace and no message.
    if (code == l) continue;
    for (int m = 1; m <= rows; ++m) {
      multilayer_landuse_entry& row = table[m];
      for (int layer = 1; layer <= row.layer_count; ++layer) {
        // With land-use codes 2, 1 and layers 2, 1 the result is 1, 2. Matching Landuse_Layers
        // instead would turn both layers into 1 and then both into 2.
        if (row.layer_codes[layer] != code || IsNoVegetation(code, nodata)) continue;
        row.Landuse_Layers[layer] = l;
        diag << "Code replacement in MultiLayer-Landuse " << m << ": changed Layer-Code #" << layer
             << " from " << code << " to " << l << "[end-entry]";
      }
    }
  }
}
