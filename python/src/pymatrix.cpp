// The operations of the Python distributed matrix. Each collective converts its arguments with
// the GIL held; where that conversion can fail on one process alone, the processes agree on it
// first, so that every process raises rather than some waiting in the collective. The library is
// then called without the GIL.

#include "pymatrix.h"

#include <climits>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"
#include "communicators.h"
#include "errors.h"

namespace py = pybind11;

namespace distmatrix::python {

namespace {

// The failure that a Python exception raised while converting arguments stands for.
LocalFailure failureOf(const py::error_already_set& error) {
    LocalFailure failure;
    // matches also accepts subclasses. Whatever is neither a TypeError nor a MemoryError, an
    // OverflowError for instance, travels as a value failure.
    if (error.matches(PyExc_TypeError)) {
        failure.kind = LocalFailure::Kind::Type;
    } else if (error.matches(PyExc_MemoryError)) {
        failure.kind = LocalFailure::Kind::Memory;
    } else {
        failure.kind = LocalFailure::Kind::Value;
    }
    // str() of the exception object gives its bare message, without the type name and traceback
    // that error.what() may add. It runs Python code, so the GIL must be held.
    failure.message = py::str(error.value());
    return failure;
}

// Runs convert, a conversion of this process's arguments, and keeps the Python exception that it
// raises as this process's failure.
template <typename Convert>
void converting(LocalFailure& failure, const Convert& convert) {
    // Two families are caught: error_already_set carries an exception that Python code raised,
    // while py::type_error and py::value_error are C++ exceptions thrown by the helpers here. If
    // convert succeeds, failure is left untouched, so its kind still reads None.
    try {
        convert();
    } catch (py::error_already_set& error) {
        failure = failureOf(error);
    } catch (const py::type_error& error) {
        failure = {LocalFailure::Kind::Type, error.what()};
    } catch (const py::value_error& error) {
        failure = {LocalFailure::Kind::Value, error.what()};
    }
}

// value as an int, by Python's index protocol; what: the argument's name.
int intOf(py::handle value, const char* what) {
    // The index protocol takes int and numpy integers but refuses floats, so 3.0 raises TypeError
    // instead of being truncated. The call returns a new reference, which whole takes over.
    const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!whole) {
        throw py::error_already_set();
    }
    const long long converted = PyLong_AsLongLong(whole.ptr());
    // -1 is both a valid result and the error mark, so the pending Python error tells them apart.
    // It is cleared because the C++ exception thrown next replaces it.
    if (converted == -1 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw py::value_error(std::string(what) + " exceeds the range of a C int");
    }
    // 3000000000 fits a long long but lies above INT_MAX, 2147483647, and would change its value
    // in the cast below. Negative values within the range pass; the sign is not checked here.
    if (converted < INT_MIN || converted > INT_MAX) {
        throw py::value_error(std::string(what) + " " + std::to_string(converted) +
                              " exceeds the range of a C int");
    }
    return static_cast<int>(converted);
}

// path (str, bytes or os.PathLike) as the bytes that the file system sees.
std::string pathOf(py::handle path) {
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    std::string bytes = encoded;
    // A std::string can carry a null byte, but a C file call would stop at it: "a\0b" would open
    // "a".
    if (bytes.find('\0') != std::string::npos) {
        throw py::value_error("the path holds a null byte");
    }
    return bytes;
}

// The handle of comm for a collective named operation, throwing locally as the library does for
// a null or intercommunicator.
MPI_Comm liveCommunicator(const PyDistributedMatrix& matrix, const char* operation) {
    // Using a freed communicator in an MPI call is an error in itself, so this check comes before
    // the library is entered. It also means that the refusal cannot be agreed with the other
    // processes over that communicator.
    const MPI_Comm handle = matrix.matrix.communicator();
    if (!stillHolds(matrix.comm, handle)) {
        throw py::value_error(std::string(operation) +
                              ": the matrix's communicator has been freed");
    }
    return handle;
}

// Callers that pass another matrix's comm create a new Python reference, which needs the GIL, so
// wrap is called after the scope that releases it has closed.
PyDistributedMatrix wrap(DistributedMatrix&& matrix, py::object comm) {
    return PyDistributedMatrix{std::move(matrix), std::move(comm)};
}

}  // namespace

// The communicator is resolved first, because agreeing on later failures needs its handle. The
// conversions then run with the GIL, the copy without it, and the collective construction starts
// once the processes have agreed that none failed.
PyDistributedMatrix fromLocalBlock(py::handle block, py::handle globalCols, py::object comm) {
    constexpr const char* operation = "from_local_block";
    const MPI_Comm handle = communicatorOf(comm, operation);
    // This process's conversions, each of which may fail here alone: the column count, the block
    // as a C-ordered float64 array (converted only where it is not one), and its copy into the
    // block's own storage, which the matrix then takes without a second copy.
    LocalFailure failure;
    int cols = 0;
    int rows = 0;
    int localCols = 0;
    py::array array;
    converting(failure, [&] {
        cols = intOf(globalCols, "global_cols");
        const py::module_ numpy = py::module_::import("numpy");
        // No element type is requested yet: asking for float64 at once would drop the imaginary
        // parts before the kind could be tested.
        array = numpy.attr("asarray")(block);
        if (py::str(array.dtype().attr("kind")).cast<std::string>() == "c") {
            throw py::type_error("block holds complex values; a real (float64) block is needed");
        }
        if (array.ndim() != 2) {
            throw py::value_error("block must be a 2-D array, not one of " +
                                  std::to_string(array.ndim()) + " dimensions");
        }
        // Returns the array itself when it already is C-ordered float64. Afterwards the elements
        // lie row by row without gaps, which the single range copy below relies on.
        array = numpy.attr("ascontiguousarray")(array, numpy.attr("float64"));
        rows = intOf(py::int_(array.shape(0)), "the block's row count");
        localCols = intOf(py::int_(array.shape(1)), "the block's column count");
    });
    std::optional<DistributedMatrix> made;
    {
        // From here to the closing brace no reference count may change. array outlives this scope,
        // so it is released with the GIL held again, even when an exception leaves the scope.
        const py::gil_scoped_release unlocked;
        Matrix local(0, 0);
        if (failure.kind == LocalFailure::Kind::None) {
            try {
                const auto* first = static_cast<const double*>(array.data());
                // Widened before multiplying: 50000 x 50000 is 2500000000, too large for an int.
                const std::size_t count =
                    static_cast<std::size_t>(rows) * static_cast<std::size_t>(localCols);
                std::vector<double> elements;
                if (count != 0) {
                    elements.assign(first, first + count);
                }
                local = Matrix(rows, localCols, std::move(elements));
            } catch (const std::bad_alloc&) {
                // Must stand before the std::exception handler, which would otherwise catch it and
                // report a value failure.
                failure = {LocalFailure::Kind::Memory, "cannot allocate a block of " +
                                                           std::to_string(rows) + " x " +
                                                           std::to_string(localCols) + " doubles"};
            } catch (const std::exception& error) {
                failure = {LocalFailure::Kind::Value, error.what()};
            }
        }
        // Called whether or not this process failed. Skipping it on failure would leave the other
        // processes waiting here.
        agreeOnLocalFailures(handle, operation, failure);
        made.emplace(DistributedMatrix::fromLocalBlock(rows, cols, std::move(local), handle));
    }
    return wrap(std::move(*made), std::move(comm));
}

PyDistributedMatrix loadNpy(py::handle path, py::object comm) {
    constexpr const char* operation = "load_npy";
    const MPI_Comm handle = communicatorOf(comm, operation);
    LocalFailure failure;
    std::string name;
    converting(failure, [&] { name = pathOf(path); });
    std::optional<DistributedMatrix> made;
    {
        const py::gil_scoped_release unlocked;
        agreeOnLocalFailures(handle, operation, failure);
        // The try covers the library call alone, so what the agreement above throws is not turned
        // into a FileError. A std::invalid_argument is a logic_error, not a runtime_error, and
        // passes unchanged too.
        try {
            made.emplace(DistributedMatrix::loadNpy(name, handle));
        } catch (const std::runtime_error& error) {
            throw FileError(error.what());
        }
    }
    return wrap(std::move(*made), std::move(comm));
}

void saveNpy(const PyDistributedMatrix& matrix, py::handle path) {
    constexpr const char* operation = "save_npy";
    const MPI_Comm handle = liveCommunicator(matrix, operation);
    LocalFailure failure;
    std::string name;
    converting(failure, [&] { name = pathOf(path); });
    // The GIL stays released to the end of the function, which is possible because name is already
    // a C++ string and nothing is returned to Python.
    const py::gil_scoped_release unlocked;
    agreeOnLocalFailures(handle, operation, failure);
    try {
        matrix.matrix.saveNpy(name);
    } catch (const std::runtime_error& error) {
        throw FileError(error.what());
    }
}

py::array_t<double> multiplyTransposed(const PyDistributedMatrix& a, const PyDistributedMatrix& b,
                                       SumOrder order) {
    // Each operand carries its own communicator object, so both are tested before the GIL is
    // released.
    liveCommunicator(a, "multiply_transposed");
    liveCommunicator(b, "multiply_transposed");
    Matrix result(0, 0);
    {
        const py::gil_scoped_release unlocked;
        result = a.matrix.multiplyTransposed(b.matrix, order);
    }
    // Creates a Python object and therefore waits until the GIL is held again.
    return arrayOf(std::move(result));
}

PyDistributedMatrix multiplyTransposedDistributed(const PyDistributedMatrix& a,
                                                  const PyDistributedMatrix& b, SumOrder order) {
    liveCommunicator(a, "multiply_transposed_distributed");
    liveCommunicator(b, "multiply_transposed_distributed");
    std::optional<DistributedMatrix> made;
    {
        const py::gil_scoped_release unlocked;
        made.emplace(a.matrix.multiplyTransposedDistributed(b.matrix, order));
    }
    // The result shares a's communicator object, keeping it alive even if a is collected first.
    return wrap(std::move(*made), a.comm);
}

py::array_t<double> gather(const PyDistributedMatrix& matrix) {
    liveCommunicator(matrix, "gather");
    Matrix whole(0, 0);
    {
        const py::gil_scoped_release unlocked;
        whole = matrix.matrix.gather();
    }
    return arrayOf(std::move(whole));
}

double sum(const PyDistributedMatrix& matrix) {
    liveCommunicator(matrix, "sum");
    // The guard ends with the function, so pybind11 turns the returned double into a Python float
    // with the GIL held.
    const py::gil_scoped_release unlocked;
    return matrix.matrix.sum();
}

py::array_t<double> rowSums(const PyDistributedMatrix& matrix) {
    liveCommunicator(matrix, "row_sums");
    std::vector<double> sums;
    {
        const py::gil_scoped_release unlocked;
        sums = matrix.matrix.rowSums();
    }
    return arrayOf(std::move(sums));
}

// Unlike the collectives, it works without the other processes and makes no check that the
// communicator is still live.
PyDistributedMatrix columnSums(const PyDistributedMatrix& matrix) {
    std::optional<DistributedMatrix> made;
    {
        const py::gil_scoped_release unlocked;
        made.emplace(matrix.matrix.columnSums());
    }
    return wrap(std::move(*made), matrix.comm);
}

py::tuple shape(const PyDistributedMatrix& matrix) {
    return py::make_tuple(matrix.matrix.numRows(), matrix.matrix.numCols());
}

py::array_t<double> local(const py::object& self) {
    // A reference, not a copy, so that writes through the view reach this matrix. The Python
    // object itself is passed on as the view's owner, which is why the function takes self and not
    // the C++ type.
    auto& matrix = self.cast<PyDistributedMatrix&>().matrix;
    return viewOf(matrix.localElements(), matrix.numRows(), matrix.getLocalData().numCols(), self);
}

std::string describe(const PyDistributedMatrix& matrix) {
    const DistributedMatrix& m = matrix.matrix;
    const int localCols = m.getLocalData().numCols();
    // The row count appears twice because a process holds all rows of its columns; the block
    // differs from the whole matrix in its column count and first column.
    return "<distmatrix.DistributedMatrix " + std::to_string(m.numRows()) + " x " +
           std::to_string(m.numCols()) + ", this process's block " + std::to_string(m.numRows()) +
           " x " + std::to_string(localCols) + " from column " +
           std::to_string(m.globalColIndex(0)) + ">";
}

py::tuple columnBlock(py::handle cols, py::handle comm) {
    // cols is converted before the communicator is looked at, so a bad cols is the error reported
    // when both are wrong.
    const int count = intOf(cols, "cols");
    const ColumnBlock block =
        DistributedMatrix::columnBlock(count, communicatorOf(comm, "column_block"));
    return py::make_tuple(block.offset, block.count);
}

}  // namespace distmatrix::python
