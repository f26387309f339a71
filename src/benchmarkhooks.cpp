// The hooks of the program itself: nothing happens at them.
#include "benchmarkhooks.h"

namespace distmatrix {

void benchmarkStarting(int /*rank*/) {}

void benchmarkSizeStarting(int /*rank*/, int /*n*/) {}

}  // namespace distmatrix
