#pragma once

// A module of the program reserved for a distributed training driver; it holds no functions yet.
#include "distributedmatrix.h"
#include "matrix.h"
