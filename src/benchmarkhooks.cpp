// The hooks of the program itself: nothing happens at them.
#include "benchmarkhooks.h"

void benchmarkStarting(int /*rank*/) {}

void benchmarkSizeStarting(int /*rank*/, int /*n*/) {}
