// The routing model's adapter and kit entry.
#include <memory>

#include "app/run_kit.h"
#include "routing/abfluss.h"

namespace {

submodel_settings RoutingSettings(const submodel_args& a) {
  submodel_settings s;
  s.progress_interval = a.progress_interval;
  s.latitude = a.latitude;
  s.longitude = a.longitude;
  s.meridian = a.reference_meridian;
  s.min_to_int_end = a.min_to_int_end;
  s.xllcorner = a.xllcorner;
  s.yllcorner = a.yllcorner;
  s.cellsize = a.cellsize;
  s.nodata_value = a.nodata_value;
  s.output_list_count = a.output_list_count;
  s.output_list = a.output_list;
  s.memory_grids = a.memory_grids;
  s.zone_index = a.zone_index;
  s.zones = a.zones;
  s.row_extents = a.row_extents;
  s.nzones = a.nzones;
  s.max_zone_code = a.max_zone_code;
  s.ncols = a.ncols;
  s.nrows = a.nrows;
  // The routing model takes the run's start date where the others take its end.
  s.end_hour = a.hour;
  s.end_day = a.day;
  s.end_month = a.month;
  s.end_year = a.year;
  s.time_shift = a.time_shift;
  s.landuse_entries = a.landuse_entries;
  s.soil_entries = a.soil_entries;
  s.multilayer_landuse_entries = a.multilayer_landuse_entries;
  s.write_ascii_grids = a.write_ascii_grids;
  s.input_dir = a.input_dir;
  s.output_dir = a.output_dir;
  return s;
}

class routing_adapter : public routing_port {
 public:
  routing_adapter(int& error, const submodel_args& a) {
    error = 0;
    try {
      m = std::make_unique<abflussmodellklasse>(
          error, a.diag, a.statfile_registry, a.statfile_capacity, a.section_name,
          a.control_file_path, RoutingSettings(a), a.ntracers, a.tracer_table);
    } catch (int code) {  // the section head
      error = code;
    } catch (...) {
      error = routing_err::unexpected;
    }
  }

  void SetInitialized(int value) override {
    if (m) m->SetInitialized(value);
  }
  void SetEndDate(long year, long month, long day, long hour) override {
    if (m) m->SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override {
    if (m) m->FreeMemory();
  }
  int GetFlowControl() override { return m && m->On() ? m->GetFlowControl() : 0; }
  // The routing model sets up its tracers in its constructor.
  void InitTracers(int& error, int, const tracer_info_entry*, statfile_entry*, int) override {
    error = 0;
  }
  void FreeTracers() override {}
  void TimeStep(long hour, long day, long month, long year) override {
    if (m) m->TimeStep(hour, day, month, year);
  }
  void FlushBuffers() override {
    if (m) m->FlushBuffers();
  }
  std::atomic<int>* FpeFlag() override { return m ? &m->fpe_flag : nullptr; }

  void SetQg(discharge_arrays* qg) override { m->SetQg(qg); }
  void InitRouting() override { m->InitRouting(); }
  void SetIrrigationDemand(irrigation_demand* demand) override { m->SetIrrigationDemand(demand); }
  void SetRiverflowTable(riverflow_table* table) override { m->SetRiverflowTable(table); }
  void SetStorageFileName(const char* file_name, int readgrids) override {
    m->SetStorageFileName(file_name, readgrids);
  }
  irrigation_limits* GetMaxIrrig() override { return m ? m->GetMaxIrrig() : nullptr; }
  irrigation_limits* GetMaxIrrigFromReservoirs() override {
    return m ? m->GetMaxIrrigFromReservoirs() : nullptr;
  }
  routing_target* GetRoutingTarget() override { return m ? m->GetRoutingTarget() : nullptr; }
  abfrel* GetAbfrel() override { return m ? m->GetAbfrel() : nullptr; }

 private:
  std::unique_ptr<abflussmodellklasse> m;
};

}  // namespace

std::unique_ptr<routing_port> standard_kit::MakeRouting(int& error, const submodel_args& args) {
  return std::make_unique<routing_adapter>(error, args);
}
