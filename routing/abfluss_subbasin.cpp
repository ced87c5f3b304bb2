// A routing subbasin: construction, area shares, inflow set-up and release.
#include "routing/abfluss_subbasin.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "framework/first_failure.h"
#include "framework/grid_ids.h"
#include "framework/layer_names.h"

// -- constants --
namespace {
constexpr float m3s_to_mm_per_min = 0.06f;        // 1 m3/s for 1 min on 1 km2 = 0.06 mm
constexpr float mm_per_min_to_m3s = 16.6666667f;  // inverse of the above
// Written and zone-grid areas that differ by no more than 1000 m2 count as equal, so rounding
// alone triggers no adjustment.
constexpr float area_tolerance_km2 = 0.001f;
constexpr long inflow_window_bytes = 100000;
constexpr int first_value_column = 5;  // columns counted with the four date columns
constexpr int first_year_with_century = 1000;
constexpr int century_base = 1900;
constexpr int unexpected_failure = 103;
constexpr int inflow_open_error = 37, inflow_search_error = 38;
const char* const alloc_text = "routing: memory allocation error ";
}  // namespace

// -- construction --

routingclass::routingclass(int& error, const routing_subbasin_setup& s)
    : modelobject(s.diag, s.control_file_path, 0, s.input_dir, s.output_dir) {
  // Failures leave as a code in error, not as an exception, so the caller has to test error before
  // it uses the object. The plain members are copied first because ChannelCount() and OwnZone()
  // below read them.
  error = 0;
  name = "routingmodel";
  try {
    ntracers = s.ntracers;
    tracers = s.tracers;
    lake_warm_start = s.lake_warm_start;
    lake_switch = s.lake_switch;
    tg_area = s.tg_area;
    relative_area_factor = s.relative_area_factor;
    nzones = s.nzones;
    tg_code = s.tg_code;
    ol_count = s.ol_count;
    sumtrib_count = s.sumtrib_count;
    member_count = s.member_count;
    inflow_count = s.inflow_count;
    abstraction_count = s.abstraction_count;
    reservoir_count = s.reservoir_count;
    time_step = s.time_step;
    nsubint = s.nsubint;
    shares = s.shares;
    zone_index = s.zone_index;
    zones = s.zones;
    row_extents = s.row_extents;
    max_zone_code = s.max_zone_code;
    memory_grids = s.memory_grids;
    xllcorner = s.xllcorner;
    yllcorner = s.yllcorner;
    cellsize = s.cellsize;
    nodata_value = s.nodata_value;
    ncols = s.ncols;
    nrows = s.nrows;

    // Row 0 of every per-tracer array is the water itself, rows 1..ntracers are the tracers, hence
    // one row more than there are tracers.
    const size_t rows = static_cast<size_t>(ntracers) + 1;
    Allocate(element_flow, rows, alloc_text, 0);
    // The outlet series exists from the start, so that a routing subbasin without any
    // channel or element still passes its own runoff on.
    tg_outflow.assign(rows, std::vector<float>(nsubint + 1, 0.0f));
    channel_flow.assign(rows, std::vector<float>(nsubint + 1, 0.0f));

    // One element more than there are channels: index 0 stands for the subbasin's own zone,
    // channels start at 1. With 2 OL, 1 SUMTRIB and 1 inflow the arrays get 5 elements.
    const size_t n = static_cast<size_t>(ChannelCount()) + 1;
    Allocate(channel_codes, n, alloc_text, 2);
    Allocate(members, n, alloc_text, 2);
    Allocate(area_weight, n, alloc_text, 3);
    Allocate(kh, n, alloc_text, 0);
    Allocate(kv, n, alloc_text, 1);
    Allocate(width_main, n, alloc_text, 4);
    Allocate(width_flood, n, alloc_text, 5);
    Allocate(manning_main, n, alloc_text, 6);
    Allocate(manning_flood, n, alloc_text, 7);
    Allocate(depth_main, n, alloc_text, 8);
    Allocate(root_slope, n, alloc_text, 9);
    Allocate(length, n, alloc_text, 10);
    Allocate(catchment_area, n, alloc_text, 11);
    Allocate(log_step, n, alloc_text, 12);
    Allocate(min_q, n, alloc_text, 13);
    Allocate(max_q, n, alloc_text, 14);
    Allocate(intervals, n, alloc_text, 15);
    Allocate(wqtab, n, alloc_text, 16);

    channel_codes[0] = tg_code;
    // A first value only; SetAreaShares replaces it by the normalised weight once the channels and
    // their codes are known.
    area_weight[0] = shares->area_share[OwnZone()];

    if (inflow_count > 0) {
      inflow_readers.resize(inflow_count + 1);
      inflow_codes.assign(inflow_count + 1, 0);
      inflow_modes.assign(inflow_count + 1, 0);
      inflow_columns.assign(inflow_count + 1, 0);
      inflow_files.assign(inflow_count + 1, std::string());
      inflow_warned.assign(inflow_count + 1, 0);
      inflow_values.assign(rows, std::vector<float>(inflow_count + 1, 0.0f));
    }
    // Each abstraction gets the same settings. The area passed here is the one as written;
    // SetAreaShares hands over the adjusted area later.
    if (abstraction_count > 0) {
      abstraction_codes.assign(abstraction_count + 1, 0);
      abstractions.resize(abstraction_count + 1);
      abstraction_setup a;
      a.diag = diag;
      a.tracers = tracers;
      a.tracer_count = ntracers;
      a.subbasin_code = tg_code;
      a.subbasin_area = tg_area;
      a.area_factor = relative_area_factor;
      a.time_step = time_step;
      a.input_dir = input_dir;
      a.output_dir = output_dir;
      for (int i = 1; i <= abstraction_count; ++i) abstractions[i].Configure(a);
    }
    if (reservoir_count > 0) {
      reservoir_codes.assign(reservoir_count + 1, 0);
      lake_read.assign(rows, 0.0);
      reservoirs.resize(reservoir_count + 1);
      reservoir_setup r;
      r.diag = diag;
      r.tracers = tracers;
      r.tracer_count = ntracers;
      r.subbasin_code = tg_code;
      r.zone_index = zone_index;
      r.row_extents = row_extents;
      r.ncols = ncols;
      r.nrows = nrows;
      r.cellsize = cellsize;
      r.nodata_value = nodata_value;
      r.lake_switch = lake_switch;
      r.max_zone_code = max_zone_code;
      r.input_dir = input_dir;
      r.output_dir = output_dir;
      for (int i = 1; i <= reservoir_count; ++i) reservoirs[i].Configure(r);
      // The grids are looked up once and shared by all reservoirs. Without lake modelling
      // LakeGrids is not called, so its required grids may then be missing.
      if (lake_switch != 0) {
        const lake_grids g = LakeGrids();
        for (int i = 1; i <= reservoir_count; ++i) reservoirs[i].SetLakeGrids(g, lake_warm_start);
      }
    }
  } catch (int code) {
    // Codes thrown as int, such as the one from Allocate, are passed on unchanged; whatever else
    // is thrown, including a bad_alloc from the plain assign and resize calls, becomes the general
    // code.
    error = code;
  } catch (...) {
    error = unexpected_failure;
  }
}

// The grids every lake of the subbasin works on; a missing required one is the registry's
// fatal error.
lake_grids routingclass::LakeGrids() {
  lake_grids g;
  auto grid = [&](int index) { return memory_grids[index].grid; };
  g.codes = grid(RequireGrid(grid_id::lake_codes));
  // FindGrid gives 0 for a grid that is not registered. The total ponding storage is preferred,
  // and the top storage is required only when the total is absent.
  const int pond = FindGrid(grid_id::ponding_storage);
  g.ponding = grid(pond != 0 ? pond : RequireGrid(grid_id::ponding_storage_top));
  g.max_ponding = grid(RequireGrid("max_ponding_storage"));
  g.zones = grid(RequireGrid(grid_id::zonegrid_soilmodel));
  g.elevation = grid(RequireGrid(grid_id::elevation_model));
  g.evaporation = grid(RequireGrid(LayerIdentifier(grid_id::real_transpiration, 1)));
  // Optional grids: where one is missing, its member keeps the default of lake_grids and no error
  // is raised.
  const int q_down = FindGrid("q_down");
  if (q_down != 0) g.q_down = memory_grids[q_down].stack;
  const int baseflow = FindGrid(grid_id::baseflow);
  if (baseflow != 0) g.baseflow = grid(baseflow);
  g.water_input = grid(RequireOneOf3Grids("throughfall0", "snowcover_outflow", "precipitation"));
  g.tracer_storage.assign(ntracers + 1, nullptr);
  g.tracer_amount.assign(ntracers + 1, 0);
  for (int k = 1; k <= ntracers; ++k) {
    // Marks the tracers whose stored value is an amount (concentration times mm) and not a
    // concentration; the test is for any value other than 1.
    g.tracer_amount[k] = (*tracers)[k].evaporating != 1;
    char id[64];
    std::snprintf(id, sizeof id, "concstor_tracer_%d_%s", k, "unsatzon_model");
    g.tracer_storage[k] = memory_grids[RequireGrid(id)].stack;
  }
  return g;
}

void routingclass::SetGroundwaterLink(bool on, int substeps) {
  for (int i = 1; i <= reservoir_count; ++i) reservoirs[i].SetGroundwaterLink(on, substeps);
}

int routingclass::ChannelZone(int c) const {
  // Inflow channels have no zone of their own and use the slots behind the zones: with 12 zones,
  // inflow code 3 lies in slot 15. Other channels go through zone_index, since subbasin codes need
  // not be consecutive.
  if (IsInflowChannel(c)) return nzones + channel_codes[c];
  return zone_index[channel_codes[c]];
}

// -- area shares --

void routingclass::SetAreaShares() {
  // Call this once per subbasin, with tributaries before the subbasins they drain into: it reads
  // the own share and the tributaries' shares and then overwrites the own share with their sum. A
  // second call would count the tributaries twice.
  const int own = OwnZone();
  // Inflow channels stay out of the sum because they bring discharge but no share of the zone
  // grid.
  const int summed = ol_count + sumtrib_count;
  std::vector<double> w(summed + 1, 0.0);
  w[0] = shares->area_share[own];
  for (int c = 1; c <= summed; ++c) {
    const int z = ChannelZone(c);
    if (IsSumtrib(c)) {
      w[c] = shares->area_share[z];
      for (int code : members[c]) w[c] += shares->area_share[zone_index[code]];
    } else {
      w[c] = z == own ? 0.0 : shares->area_share[z];  // no water back into its own zone
    }
  }
  // Own share 0.1 with tributaries of 0.2 and 0.1 gives the sum 0.4 and, at factor 1, the weights
  // 0.25, 0.5 and 0.25. A sum of 0 gives weights of 0 and avoids the division.
  double sum = 0;
  for (double x : w) sum += x;
  for (int c = 0; c <= summed; ++c)
    area_weight[c] = sum > 0 ? static_cast<float>(w[c] / sum * relative_area_factor) : 0.0f;
  // From here on the own zone stands for everything upstream of its outlet, which is what a
  // subbasin further down reads as its tributary's share.
  shares->area_share[own] = static_cast<float>(sum);
  shares->area_factor[own] = relative_area_factor;

  // Element 0 holds the area of the whole zone grid in km2, so 250 km2 and a summed share of 0.4
  // give 100 km2. Where it is not set, the written area stays.
  if (shares->area_share[0] > 0) {
    const float a = shares->area_share[0] * static_cast<float>(sum);
    if (a - area_tolerance_km2 > tg_area || tg_area > a + area_tolerance_km2) {
      *diag << "INFO: Basin " << tg_code << ": area in contr.file: " << tg_area << " <-> zone-grid "
            << a << " (adjusted to the latter)"
            << "[end-entry]";
      tg_area = a;
    }
  }
  // Has to follow the adjustment above, or the abstractions would convert their amounts with the
  // old area.
  for (int i = 1; i <= abstraction_count; ++i) abstractions[i].SetArea(tg_area);
}

void routingclass::SetMaxIrrig(irrigation_limits* river, irrigation_limits* from_reservoirs) {
  maxirrig = river;
  maxirrig_from_reservoirs = from_reservoirs;
}

// -- small operations --

float routingclass::MaxOfSubintervals(const float* a) const {
  // Reads a[1]..a[nsubint] and leaves a[0] out. Starting from a[1] and not from 0 keeps the result
  // right for a series of negative values.
  float m = a[1];
  for (int s = 2; s <= nsubint; ++s)
    if (a[s] > m) m = a[s];
  return m;
}

double routingclass::WeightedMean(double a, double b, double wa, double wb) {
  // Weights count by size, without their sign: values 2 and 10 with weights 3 and -1 give (6 + 10)
  // / 4 = 4. Two weights of 0 give 0, not NaN.
  const double sum = std::fabs(wa) + std::fabs(wb);
  return sum == 0 ? 0 : (std::fabs(wa) * a + std::fabs(wb) * b) / sum;
}

float routingclass::M3sToMm(float q, float area, float step) {
  // The area is in km2 and must not be 0, the step is in minutes: 1 m3/s over 60 min on 10 km2 is
  // 0.36 mm.
  return q * m3s_to_mm_per_min * step / area;
}

float routingclass::MmToM3s(float q, float area, float step) {
  // Reverses M3sToMm with the same area and step: 0.36 mm on 10 km2 in 60 min is again 1 m3/s.
  return q * area * mm_per_min_to_m3s / step;
}

// -- inflows --

void routingclass::SetInflow(int c, int code, int mode, const std::string& file_name, int start_row,
                             float constant, int column, long year, long month, long day,
                             long hour) {
  const int z = InflowOfChannel(c);
  inflow_codes[z] = code;
  inflow_modes[z] = mode;
  // Constant and internal inflows only need a start value. They get no reader, so
  // inflow_readers[z] stays null for them, and their tracer rows keep 0.
  if (mode != inflow_mode::external) {
    inflow_values[0][z] = constant;
    return;
  }
  inflow_files[z] = file_name;
  inflow_readers[z] = std::make_unique<tablefile_class>();
  tablefile_class& reader = *inflow_readers[z];
  int header_lines = 0;
  try {
    header_lines = reader.Open(file_name, 0, inflow_window_bytes);
  } catch (int) {
    // A failure while opening is turned into a status, so that it ends in the same message as a
    // failed row search.
    reader.status = table_status::format_error;
  }
  if (reader.status == table_status::no_file)
    Fatal("error opening " + file_name + " for inflow " + std::to_string(z), inflow_open_error);

  int advanced = 0;
  // The captures are by reference, so the message shows the row reached at the time of the
  // failure.
  auto search_failed = [&] {
    Fatal("error searching in " + file_name + " for row " + std::to_string(start_row) +
              "\nactual reached row: " + std::to_string(header_lines + advanced),
          inflow_search_error);
  };
  if (reader.status == table_status::format_error) search_failed();
  // Header lines count as rows of the file: with 5 header lines and start row 10 the reader moves
  // on 4 times.
  while (header_lines + advanced < start_row - 1) {
    reader.Next();
    if (reader.status == table_status::past_end || reader.status == table_status::format_error)
      search_failed();
    ++advanced;
  }

  // inflow_date is shared by all inflows. Left over from the inflow before, it would already equal
  // the start date, and the search below would end without reading a row.
  for (int& part : inflow_date) part = 0;
  // The first Next in the loop undoes this step back, so the row just reached is itself tested for
  // the start date.
  reader.MoveRow(-1);
  while (!(inflow_date[0] == year && inflow_date[1] == month && inflow_date[2] == day &&
           inflow_date[3] == hour)) {
    reader.Next();
    if (reader.status == table_status::past_end || reader.status == table_status::format_error) {
      std::ostringstream text;
      text << "starting date " << day << "." << month << "." << year << ", " << hour << ". h in "
           << file_name << " not found ("
           << "search started at row " << start_row << ")";
      Fatal(text.str(), inflow_search_error);
    }
    reader.GetDate(&inflow_date[0], &inflow_date[1], &inflow_date[2], &inflow_date[3]);
    // Years written without a century belong to the 1900s: 97 becomes 1997. This has to happen
    // before the loop condition compares the year.
    if (inflow_date[0] < first_year_with_century) inflow_date[0] += century_base;
  }

  // The discharge and all tracer values must lie in value columns. Column 7 with 2 tracers needs 7
  // - 5 + 1 + 2 = 5 of them, read at the indices 2, 3 and 4; a column below 5 would point into the
  // date.
  if (column < first_value_column ||
      reader.column_count < column - first_value_column + 1 + ntracers) {
    std::ostringstream text;
    text << "there is not the required number of columns in " << file_name << " for reading ZL["
         << z << "] and the follwoing " << ntracers << " tracer values starting from column "
         << column;
    Fatal(text.str(), inflow_search_error);
  }
  inflow_columns[z] = column;
  for (int j = 0; j <= ntracers; ++j)
    inflow_values[j][z] = reader.GetValue(column - first_value_column + j);
}

// -- release --

void routingclass::FreeMemory() {
  // The flag is set before any work, so a call after one that ended in a failed flush does
  // nothing.
  if (freed) return;
  freed = true;
  // The log text is put together first, while the channel members and the elements it lists still
  // exist.
  std::ostringstream text;
  text << " free memory TG " << tg_code;
  for (int c = 1; c <= ChannelCount(); ++c) {
    if (IsInflowChannel(c)) {
      text << ", (only ZL's)";
      continue;
    }
    text << ", OL " << c << " (Subb. " << channel_codes[c];
    for (int m : members[c]) text << ", " << m;
    text << ")";
  }
  if (inflow_count > 0) {
    text << ", --> ZLs...";
    for (int z = 1; z <= inflow_count; ++z) text << " " << inflow_codes[z] << ",";
  }
  if (abstraction_count > 0) {
    text << ", --> ALs...";
    for (int a = 1; a <= abstraction_count; ++a) text << " " << abstraction_codes[a] << ",";
  }
  if (reservoir_count > 0) {
    text << ", --> SPs...";
    for (int r = 1; r <= reservoir_count; ++r) text << " " << r << " ";
  }
  text << " Rest...";
  // What the elements still hold reaches their tables before they go.
  // One table that cannot be written keeps the others' rows from none of them.
  first_failure failure;
  for (AL_class& a : abstractions) failure.Attempt([&] { a.FlushBuffers(1); });
  for (SP_class& r : reservoirs) failure.Attempt([&] { r.FlushBuffers(1); });
  *diag << text.str();
  abstractions.clear();
  reservoirs.clear();

  // The lag buffer belongs to the routing model, and only the rows of this subbasin's channels are
  // emptied. The loop needs the SUMTRIB members, so it runs before they are cleared. Swapping with
  // an empty vector gives the memory back, which clear() would not, and doing it twice for one
  // slot does no harm.
  if (lag_buffer != nullptr) {
    for (int c = 1; c <= ChannelCount(); ++c) {
      std::vector<int> slots{ChannelZone(c)};
      if (IsSumtrib(c))
        for (int m : members[c]) slots.push_back(zone_index[m]);
      for (slot_rows& rows : *lag_buffer)
        for (int z : slots) std::vector<float>().swap(rows[z]);
    }
    lag_buffer = nullptr;
  }
  inflow_readers.clear();
  wqtab.clear();
  members.clear();
  tg_outflow.clear();
  channel_flow.clear();
  *diag << " ok"
        << "[end-entry]";
  // A failed flush is reported only now, after everything has been released.
  failure.Rethrow();
}
