#pragma once

// The dense product's kernels by name: the one table of every kernel and form of this build, and
// the choice of the kernel that this process's products run on. Internal: not installed.
#include <string>

#include "kernels/kernel.h"

namespace distmatrix {

namespace dense {

/// The entry of the form of that name (productkernels::forms()), for as long as the process runs.
/// A kernel's own name gives the form that this processor prefers of it, unless needsProcessor is
/// false, which gives that very form and skips the check below. Throws std::invalid_argument for a
/// name that is no form, "<origin>: unknown product kernel \"<name>\" (the kernels are portable,
/// avx2, avx512)", and std::runtime_error when this processor lacks the form's feature,
/// "<origin>: the <name> kernel needs <feature>, which this processor lacks".
const productkernels::Kernel& kernelNamed(const std::string& name, const std::string& origin,
                                          bool needsProcessor = true);

/// The kernel for this process's products: the one that DISTMATRIX_KERNEL names (refused as
/// kernelNamed refuses it, with origin "DISTMATRIX_KERNEL=<name>"), else the last kernel of
/// productkernels::names() that this processor runs, in the form it prefers.
const productkernels::Kernel& chooseKernel();

}  // namespace dense

}  // namespace distmatrix
