#include "mlp_sgd_distributed.h"
