// The translation of the module's own exceptions into Python's.

#include "errors.h"

#include <exception>

#include <pybind11/pybind11.h>

namespace distmatrix::python {

void registerTranslations() {
    // pybind11 hands a translator the exception by value.
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    pybind11::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) {
                std::rethrow_exception(raised);
            }
        } catch (const FileError& error) {
            PyErr_SetString(PyExc_OSError, error.what());
        } catch (const MemoryFailure& error) {
            PyErr_SetString(PyExc_MemoryError, error.what());
        }
    });
}

}  // namespace distmatrix::python
