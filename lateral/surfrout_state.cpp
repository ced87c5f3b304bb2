// Surface routing's water in transit at the end of a run, and a later run's warm start from
// it: the travel-time zones and the two linear storages of every tracer and subbasin, in a
// text file beside the flux stack, and the flow velocities, the next sub-step's start values
// of the velocity iteration, in a stack beside it. The water standing on the surface is the
// grid "SurfStorSiltingUp" of the control file's grid sections; its tracers are the storage
// grids. Shares, fluxes and depths are made anew from these in every sub-step.
#include <cstdio>
#include <string>
#include <vector>

#include "framework/output_files.h"
#include "framework/textio.h"
#include "lateral/surfrout.h"

namespace {

constexpr int transit_missing = 61;
constexpr int transit_mismatch = 71;
constexpr char transit_head[] = "[SurfaceRoutingModel]";

}  // namespace

std::string surfaceroutingclass::TransitFileName() const {
  return textio::Beside(memory_grids[flux_index].file_name, "_transit.txt");
}

std::string surfaceroutingclass::VelocityFileName() const {
  return textio::Beside(memory_grids[flux_index].file_name, "_transit_velocity.stk");
}

void surfaceroutingclass::ClaimTransitFiles() {
  const std::string from = "the flux stack " + memory_grids[flux_index].file_name;
  const std::string transit = ResolvedPath(output_dir, TransitFileName());
  ClaimDerivedFile(diag, transit, {"the transit state of " + name, from},
                   {WriteErrorText(transit, err::grid_write), err::grid_write});
  const std::string velocity = ResolvedPath(output_dir, VelocityFileName());
  ClaimDerivedFile(diag, velocity, {"the transit velocities of " + name, from},
                   {StackCreateFailure(velocity), err::stack_read});
}

// Full precision: a run continued from this file goes on as if it had never stopped.
void surfaceroutingclass::WriteTransitState() {
  const std::string path = ResolvedPath(output_dir, TransitFileName());
  std::string reason;
  std::FILE* f = textio::OpenOutput(path, "w", reason);
  if (!f) WriteError(path, err::grid_write, reason);
  textio::file_closer closer{f};
  bool ok = std::fprintf(f, "%s\n%d %d %d %d %d (subbasins, tracers, sub-steps, rows, columns)\n",
                         transit_head, nzones, ntracers, substeps, nrows, ncols) > 0;
  for (int i = 0; i <= ntracers && ok; ++i)
    for (int z = 1; z <= nzones && ok; ++z) {
      const std::vector<zone_record>& qd = qd_zones[i][z];
      const std::vector<zone_record>& qi = qi_zones[i][z];
      ok = std::fprintf(f, "%d %d %zu (tracer, subbasin, zones)\n", i, z, qd.size() - 1) > 0;
      for (std::size_t m = 1; m < qd.size() && ok; ++m)
        ok = std::fprintf(f, "%.17g %.17g %.17g %.17g %.17g %.17g\n", qd[m].n, qd[m].sx,
                          qd[m].RelCellSum, qi[m].n, qi[m].sx, qi[m].RelCellSum) > 0;
      ok =
          ok && std::fprintf(f, "%.9g %.9g (outflow of the direct runoff and interflow storages)\n",
                             (*qd_outflow)[i][z], (*qi_outflow)[i][z]) > 0;
    }
  closer.f = nullptr;
  if (std::fclose(f) != 0 || !ok) WriteError(path, err::grid_write);
  WriteStack(VelocityFileName(), velocity_stack, surfrout::stack_top);
}

void surfaceroutingclass::ReadTransitState() {
  const std::string path = ResolvedPath(input_dir, TransitFileName());
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) Fatal("error opening storage content file " + path, transit_missing);
  textio::file_closer closer{f};
  const auto expect = [&](long value, const char* label) { ExpectStored(f, value, label); };
  char head[sizeof transit_head] = {};
  if (std::fscanf(f, "%21s", head) != 1 || std::string(head) != transit_head)
    Fatal("error looking for the section " + std::string(transit_head) + " in " + path,
          transit_mismatch);
  expect(nzones, "number of subbasins");
  expect(ntracers, "number of tracers");
  // The zones hold water weighted by the sub-step count.
  expect(substeps, "sub-steps per time step");
  // The velocity stack beside this file has the raster of the run that wrote both.
  expect(nrows, "rows of the velocity stack");
  expect(ncols, "columns of the velocity stack");
  textio::SkipLine(f);
  for (int i = 0; i <= ntracers; ++i)
    for (int z = 1; z <= nzones; ++z) {
      std::vector<zone_record>& qd = qd_zones[i][z];
      std::vector<zone_record>& qi = qi_zones[i][z];
      expect(i, "tracer");
      expect(z, "subbasin");
      expect(static_cast<int>(qd.size()) - 1, "travel-time zones of the subbasin");
      textio::SkipLine(f);
      for (std::size_t m = 1; m < qd.size(); ++m) {
        if (std::fscanf(f, "%lf %lf %lf %lf %lf %lf", &qd[m].n, &qd[m].sx, &qd[m].RelCellSum,
                        &qi[m].n, &qi[m].sx, &qi[m].RelCellSum) != 6)
          StoredValueDiffers(
              "travel-time zone " + std::to_string(m) + " of subbasin " + std::to_string(z), 6,
              unreadable);
      }
      if (std::fscanf(f, "%f %f", &(*qd_outflow)[i][z], &(*qi_outflow)[i][z]) != 2)
        StoredValueDiffers("storage outflow of subbasin " + std::to_string(z), 2, unreadable);
      textio::SkipLine(f);
    }

  float*** stored = nullptr;
  ReadStack(VelocityFileName(), stored, surfrout::stack_top);
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      for (int k = 0; k <= surfrout::stack_top; ++k) velocity_stack[r][c][k] = stored[r][c][k];
  free_three_d_matrix(stored, 1, nrows, 1, ncols, surfrout::stack_top);
}
