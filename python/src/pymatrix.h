#pragma once

// The Python object of a distributed matrix: the library's matrix with the mpi4py communicator
// that it lives on, and the operations that the module binds, each converting its Python
// arguments, checking what the C++ interface would leave undefined, and calling the library
// without the GIL.

#include <distmatrix/distributedmatrix.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace distmatrix::python {

struct PyDistributedMatrix {
    DistributedMatrix matrix;
    /// The mpi4py communicator that the matrix lives on, kept alive as long as the matrix.
    pybind11::object comm;
};

PyDistributedMatrix fromLocalBlock(pybind11::handle block, pybind11::handle globalCols,
                                   pybind11::object comm);
PyDistributedMatrix loadNpy(pybind11::handle path, pybind11::object comm);
void saveNpy(const PyDistributedMatrix& matrix, pybind11::handle path);

pybind11::array_t<double> multiplyTransposed(const PyDistributedMatrix& a,
                                             const PyDistributedMatrix& b, SumOrder order);
PyDistributedMatrix multiplyTransposedDistributed(const PyDistributedMatrix& a,
                                                  const PyDistributedMatrix& b, SumOrder order);

pybind11::array_t<double> gather(const PyDistributedMatrix& matrix);
double sum(const PyDistributedMatrix& matrix);
pybind11::array_t<double> rowSums(const PyDistributedMatrix& matrix);
PyDistributedMatrix columnSums(const PyDistributedMatrix& matrix);

pybind11::tuple shape(const PyDistributedMatrix& matrix);
/// The writable view of self's block, which keeps self alive.
pybind11::array_t<double> local(const pybind11::object& self);
std::string describe(const PyDistributedMatrix& matrix);

pybind11::tuple columnBlock(pybind11::handle cols, pybind11::handle comm);

}  // namespace distmatrix::python
