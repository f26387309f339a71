#pragma once

// The library's environment settings, each read in one place, once per process, and checked at
// its first use. Internal: not installed. Plain standard library.
//
// The settings: DISTMATRIX_KERNEL (the dense product's kernel), DISTMATRIX_REDUCTION (the
// transposed product's reduction) and DISTMATRIX_HUGE_PAGES (the advice for products' results).
#include <string>
#include <vector>

namespace distmatrix {

namespace settings {

/// The value of the environment variable name, read at the first call for that name and kept for
/// the life of the process: fallback when it is unset or empty, else one of accepted. Any other
/// value throws std::invalid_argument, at every call, as
/// "NAME=value: unknown <noun> \"value\" (the <noun>s are a, b, c)".
std::string choice(const char* name, const char* noun, const std::vector<std::string>& accepted,
                   const std::string& fallback);

/// DISTMATRIX_REDUCTION, how the transposed product adds its partial products: "shared" (also
/// when unset or empty) or "allreduce". Throws as choice.
std::string reduction();

/// DISTMATRIX_HUGE_PAGES, whether the storage of products' results is advised for transparent
/// huge pages: "on" (also when unset or empty) or "off". Throws as choice.
std::string hugePages();

/// DISTMATRIX_KERNEL, the dense product's kernel by name, as set: empty when unset or empty (the
/// processor's preferred kernel). The product's choice of kernel checks the name against the
/// kernels it has, refusing an unknown one with std::invalid_argument and one this processor lacks
/// with std::runtime_error (see Matrix::operator*).
std::string kernel();

}  // namespace settings

}  // namespace distmatrix
