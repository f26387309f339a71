#pragma once

/// @file
/// A module reserved for a distributed training driver; it holds no functions yet.

#include "distributedmatrix.h"
#include "matrix.h"
