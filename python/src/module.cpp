// The Python module distmatrix: the distributed matrix for numpy and mpi4py programs.

#include "communicators.h"
#include "errors.h"
#include "pymatrix.h"

#include <distmatrix/distributedmatrix.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;
using distmatrix::SumOrder;
using distmatrix::python::PyDistributedMatrix;

namespace {

// The default communicator of every function: mpi4py's MPI.COMM_WORLD.
py::object world() { return py::module_::import("mpi4py.MPI").attr("COMM_WORLD"); }

}  // namespace

// The body runs once, when Python first imports the module, and the order of its steps matters.
// Each default written as world() is evaluated while its function is being bound, so importing
// this module also imports mpi4py.MPI, and the COMM_WORLD object found then stays the default for
// later calls. An exception that leaves this body, for example because mpi4py is not installed,
// reaches the importing program as an ImportError.
PYBIND11_MODULE(distmatrix, module) {
    module.doc() =
        "Dense matrices of float64 split by column blocks over the processes of an mpi4py "
        "communicator, and their product A @ B.T with the whole result on every process: in the "
        "order of the partial sums, or in ascending order of the columns, whose bits are the "
        "sequential product's at every process count. See docs/python.md.";

    module.attr("__version__") = DISTMATRIX_VERSION;

    // Runs ahead of the first binding, so an exception here ends the import before a function is
    // exposed.
    distmatrix::python::setUpCommunicators();
    // The file operations throw the C++ type FileError where their docstrings promise OSError.
    // pybind11 has no mapping of its own from a type of this library to OSError, so the
    // translation has to be in place before the first call from Python.
    distmatrix::python::registerTranslations();

    // Must be registered before the class below: the defaults py::arg("order") =
    // SumOrder::Partials are converted to Python objects while the methods are bound, and with the
    // enum still unknown that conversion would throw and the import would fail. The values are not
    // exported into the module, so callers write SumOrder.ASCENDING, and a plain integer is not
    // accepted in its place.
    py::enum_<SumOrder>(module, "SumOrder",
                        "How multiply_transposed adds the terms of each element of the result.")
        .value("PARTIALS", SumOrder::Partials,
               "Each process sums over its own columns, then the partial sums are added (the "
               "default; the same bits on every process).")
        .value("ASCENDING", SumOrder::Ascending,
               "Each element is +0.0 plus its terms in ascending column order, never fused: the "
               "bits of the sequential product, at every process count.");

    // The bound function takes plain handles, so pybind11 converts nothing and the function's own
    // range check words the error. By the rule in the docstring, 10 columns over 4 processes give
    // (0, 3), (3, 3), (6, 2) and (8, 2) on ranks 0 to 3.
    module.def("column_block", &distmatrix::python::columnBlock, py::arg("cols"),
               py::arg("comm") = world(),
               "(offset, count): the columns of a matrix of cols columns that this process of "
               "comm holds, the block that DistributedMatrix.from_local_block expects from it. "
               "The first cols % size ranks hold one column more. Local.");

    // No py::init is bound, so calling DistributedMatrix() from Python raises TypeError and
    // objects come from the functions named in the docstring. The methods are free functions whose
    // first parameter is the object. The block, global_cols and path arguments arrive as untyped
    // handles on purpose: a typed parameter would let pybind11 reject a value on one process
    // before the function starts, while the others already wait in the collective. There is no
    // call_guard releasing the GIL either, because the functions still touch Python objects first
    // and release it themselves afterwards.
    py::class_<PyDistributedMatrix>(
        module, "DistributedMatrix",
        "A matrix of float64 split by column blocks over the processes of an mpi4py "
        "intracommunicator: each process holds all rows of its own columns (see column_block). "
        "Made by from_local_block, load_npy, multiply_transposed_distributed and column_sums. "
        "The collectives (from_local_block, load_npy, save_npy, multiply_transposed, "
        "multiply_transposed_distributed, gather, sum, row_sums) must be called by every process "
        "of the communicator in the same order; they release the GIL while they run, and a "
        "failure raises the same exception on every process. The communicator must not be freed "
        "while the matrix lives.")
        .def_static("from_local_block", &distmatrix::python::fromLocalBlock, py::arg("block"),
                    py::arg("global_cols"), py::arg("comm") = world(),
                    "The matrix of block.shape[0] rows and global_cols columns whose block on this "
                    "process is block, a 2-D array of this process's column count (column_block) "
                    "of columns. Collective: every process must pass the same row count and "
                    "global_cols and a block of its own column count, or every process raises "
                    "ValueError naming the first rank that differs. The block is converted to "
                    "C-ordered float64 where it is not (complex values are refused) and copied "
                    "once into the matrix's own storage; later changes to block do not reach the "
                    "matrix (write through .local for that).")
        .def_static("load_npy", &distmatrix::python::loadNpy, py::arg("path"),
                    py::arg("comm") = world(),
                    "The 2-D (or 1-D, as n x 1) array of the .npy file at path, split over comm: "
                    "each process reads only its own columns. Every element type that numpy's "
                    "astype(float64) converts exactly is read (float64/32/16, signed and unsigned "
                    "integers, bool). Collective, every process passing the same path. A fault of "
                    "the file raises OSError on every process.")
        .def("save_npy", &distmatrix::python::saveNpy, py::arg("path"),
             "Writes the whole matrix to path as a float64 .npy file that numpy.load reads, each "
             "process writing its own block; the file appears whole or not at all. Collective, "
             "every process passing the same path. A fault raises OSError on every process.")
        .def("multiply_transposed", &distmatrix::python::multiplyTransposed, py::arg("other"),
             py::arg("order") = SumOrder::Partials,
             "self @ other.T as a numpy array of self.shape[0] x other.shape[0], the same bits on "
             "every process; other must have self's column count and live on the same "
             "communicator. With SumOrder.ASCENDING the bits are the sequential product's. "
             "Passing self itself is the Gram product, computed as its lower triangle and "
             "mirrored: exactly symmetric. Collective.")
        .def("multiply_transposed_distributed", &distmatrix::python::multiplyTransposedDistributed,
             py::arg("other"), py::arg("order") = SumOrder::Partials,
             "self @ other.T left distributed by columns over the communicator: no process holds "
             "more than its block of the result. Each element has the bits of "
             "multiply_transposed's. Collective.")
        .def("gather", &distmatrix::python::gather,
             "The whole matrix as a numpy array, on every process. Collective.")
        .def("sum", &distmatrix::python::sum,
             "The sum of every element, the same on every process. Collective.")
        .def("row_sums", &distmatrix::python::rowSums,
             "Each row's sum over all columns in ascending column order from +0.0, as a 1-D "
             "numpy array: the same bits on every process and at every process count. "
             "Collective.")
        .def("column_sums", &distmatrix::python::columnSums,
             "A 1 x shape[1] DistributedMatrix of each column's sum over the rows in ascending "
             "row order from +0.0. Local.")
        .def_property_readonly("shape", &distmatrix::python::shape,
                               "(rows, cols) of the whole matrix.")
        .def_property_readonly("local", &distmatrix::python::local,
                               "This process's block, rows x its column count, as a writable "
                               "numpy view of the matrix's own storage: no copy, and it keeps the "
                               "matrix alive. Writes change the matrix.")
        .def("__repr__", &distmatrix::python::describe);
}
