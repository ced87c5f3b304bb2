// Types of the soil model's sub-step: what a worker thread keeps while it moves the water
// of its cells' columns, and what it records for the main thread to report after the pass.
#pragma once

#include <vector>

#include "soil/unsatzon_column.h"

// Something a worker met in a cell, reported after the pass in row, column and part order.
struct substep_event {
  enum kind_t { no_convergence = 0, bad_theta = 1 };
  int kind = no_convergence;
  int row = 0, col = 0, part = 0;
  int iterations = 0;  // of a part that did not converge
  double value = 0;    // its last change, or the water content of layer 1 below 0
};

// The water of one part of one cell [mm], in double: input = output + storage change.
struct part_ledger {
  int row = 0, col = 0, part = 0;
  double input_mm = 0;           // input water and silting-up water of the part
  double output_mm = 0;          // ET, direct runoff, interflow, baseflow, river out - in
  double storage_mm = 0;         // column water and pond after the part
  double storage_change_mm = 0;  // of the part
};

// Arrays and records of one worker thread, made once per run; the cell pass allocates
// nothing in them (events grow only past their reserve).
struct alignas(64) substep_workspace {
  substep_workspace(int layers, int vegetation_layers)
      : column(layers, vegetation_layers),
        potential_mm(vegetation_layers + 1, 0.0),
        et_mm(vegetation_layers + 1, 0.0) {
    events.reserve(64);
  }

  column_workspace column;
  std::vector<double> potential_mm;  // per vegetation layer: potential transpiration of a part
  std::vector<double> et_mm;         // per vegetation layer: actual transpiration of the cell
  std::vector<substep_event> events;
  // Tracers of the cell, [tracer][layer 0..L] from tracer 1 on: values S and the copy O at
  // the start of a part; out [tracer][4]: what left the cell in the sub-step [conc x mm].
  std::vector<double> tracer_S, tracer_O, tracer_out;
  std::vector<double> edge_mass;  // [tracer - 1] leaving a column at a glacier edge
  long cell_parts = 0;            // parts computed in the pass
  long iterations = 0;            // iterations of those parts
  // When set (tests), every part's water is appended here.
  std::vector<part_ledger>* ledger = nullptr;
};
