// Grid output by write code: placeholders until the output modes are in.
#include "framework/modelobject.h"

void modelobject::WriteStackOutput(int) {
  Fatal("WriteStackOutput not available", err::grid_write);
}

void modelobject::WriteGridOutput(int) {
  Fatal("WriteGridOutput not available", err::grid_write);
}
