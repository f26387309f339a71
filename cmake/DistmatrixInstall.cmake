# Install rules and the package: headers, the library, the relocatable object of the distributed
# module, matrix_benchmark, the CMake package (find_package(distmatrix) gives distmatrix::distmatrix)
# and distmatrix.pc for pkg-config.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(DISTMATRIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/distmatrix)
set(DISTMATRIX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The headers (the library's header set) sit in their own folder: their names (matrix.h,
# globals.h) are too common for the bare include folder.
install(TARGETS distmatrix EXPORT distmatrixTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT distmatrix_development
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT distmatrix_runtime
                NAMELINK_COMPONENT distmatrix_development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT distmatrix_runtime
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/distmatrix
                COMPONENT distmatrix_development)
if(TARGET matrix_benchmark)
    install(TARGETS matrix_benchmark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT distmatrix_runtime)
endif()

# The distributed module's objects, partially linked into the one file distmatrix_object.o.
install(FILES ${DISTMATRIX_RELOCATABLE_OBJECT} DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT distmatrix_development)

# The MPI this build uses, for the package: mpi.h and the library differ between MPI
# implementations (Open MPI, MPICH), so a program that links distmatrix must compile and link with
# the same one. The config file hands FindMPI this build's compiler wrappers and launcher, and
# checks the folder of mpi.h that it finds; the .pc file requires that MPI's own module.
set(DISTMATRIX_MPI_HEADER_DIR ${MPI_C_HEADER_DIR})
set(DISTMATRIX_MPI_C_COMPILER ${MPI_C_COMPILER})
set(DISTMATRIX_MPI_CXX_COMPILER "")
if(MPI_CXX_COMPILER)
    set(DISTMATRIX_MPI_CXX_COMPILER ${MPI_CXX_COMPILER})
elseif(MPI_C_COMPILER)
    # The C++ wrapper beside the C one: mpicc.mpich gives mpicxx.mpich, mpicc gives mpicxx.
    get_filename_component(_wrapper_dir ${MPI_C_COMPILER} DIRECTORY)
    get_filename_component(_wrapper_name ${MPI_C_COMPILER} NAME)
    string(REGEX REPLACE "^mpicc" "mpicxx" _wrapper_name ${_wrapper_name})
    if(EXISTS ${_wrapper_dir}/${_wrapper_name})
        set(DISTMATRIX_MPI_CXX_COMPILER ${_wrapper_dir}/${_wrapper_name})
    endif()
endif()
set(DISTMATRIX_MPIEXEC_EXECUTABLE ${MPIEXEC_EXECUTABLE})
# pkg-config's module of this MPI, told by its mpi.h; mpi-c, the system's default MPI, otherwise.
set(DISTMATRIX_MPI_PC_MODULE mpi-c)
if(EXISTS ${DISTMATRIX_MPI_HEADER_DIR}/mpi.h)
    file(STRINGS ${DISTMATRIX_MPI_HEADER_DIR}/mpi.h _mpi_version_lines
         REGEX "#define[ \t]+(OMPI_MAJOR_VERSION|MPICH_VERSION)[ \t]")
    if(_mpi_version_lines MATCHES "OMPI_MAJOR_VERSION")
        set(DISTMATRIX_MPI_PC_MODULE ompi-c)
    elseif(_mpi_version_lines MATCHES "MPICH_VERSION")
        set(DISTMATRIX_MPI_PC_MODULE mpich)
    endif()
endif()
message(STATUS "Package: built with the MPI of ${DISTMATRIX_MPI_HEADER_DIR}/mpi.h "
               "(${DISTMATRIX_MPI_C_COMPILER}); distmatrix.pc requires ${DISTMATRIX_MPI_PC_MODULE}")

install(EXPORT distmatrixTargets NAMESPACE distmatrix:: DESTINATION ${DISTMATRIX_CMAKE_DIR}
        COMPONENT distmatrix_development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/distmatrixConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/distmatrixConfig.cmake
                              INSTALL_DESTINATION ${DISTMATRIX_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_LIBDIR)
# Before 1.0 a minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/distmatrixConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/distmatrixConfig.cmake
              ${PROJECT_BINARY_DIR}/distmatrixConfigVersion.cmake
        DESTINATION ${DISTMATRIX_CMAKE_DIR} COMPONENT distmatrix_development)

# The .pc file finds the prefix from its own place, so that cmake --install --prefix elsewhere and
# a moved tree still work.
file(RELATIVE_PATH DISTMATRIX_PC_TO_PREFIX /prefix/${DISTMATRIX_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" DISTMATRIX_PC_TO_PREFIX "${DISTMATRIX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/distmatrix.pc.in ${PROJECT_BINARY_DIR}/distmatrix.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/distmatrix.pc DESTINATION ${DISTMATRIX_PKGCONFIG_DIR}
        COMPONENT distmatrix_development)
