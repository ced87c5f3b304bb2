// The soil water model: a multi-layer unsaturated-zone column per cell with infiltration,
// root water uptake, interflow, drainage and the subbasin runoff the later sub-models read.
#pragma once

#include "framework/teilmodellklasse.h"

class unsatzonmodellklasse : public teilmodellklasse {
 public:
  // -- column kernels: one column at a time, no constructed model needed --

  // -- construction, step and release --
};
