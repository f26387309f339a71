#pragma once

// The module's own C++ exceptions, each translated into the Python exception that it names.
// The library's own exceptions take pybind11's translation: std::invalid_argument and
// std::length_error raise ValueError, std::out_of_range IndexError, std::bad_alloc MemoryError,
// every other std::exception RuntimeError, each with the C++ message.

#include <stdexcept>

namespace distmatrix::python {

/// A fault of a file that the library read or wrote: raises OSError.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// A failed allocation that another process met: raises MemoryError with its message.
struct MemoryFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Registers the translations above with pybind11. Called once, when the module is imported.
void registerTranslations();

}  // namespace distmatrix::python
