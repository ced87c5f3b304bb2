// Grid and stack files: placeholders until the raster file formats are in.
#include "framework/modelobject.h"

int modelobject::ReadStack(const std::string&, float***&) {
  Fatal("ReadStack not available", err::stack_read);
}

void modelobject::ReadGrid(const std::string&, float**&, int, bool, bool) {
  Fatal("ReadGrid not available", err::grid_open);
}

void modelobject::WriteStack(const std::string&, float***, int) {
  Fatal("WriteStack not available", err::grid_write);
}

void modelobject::WriteGrid(const std::string&, float**, bool) {
  Fatal("WriteGrid not available", err::grid_write);
}

void modelobject::WriteDGrid(const std::string&, double**, bool) {
  Fatal("WriteDGrid not available", err::grid_write);
}
