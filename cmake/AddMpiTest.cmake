# add_mpi_test(<target> <process count>... [SUFFIX <suffix>] [ENVIRONMENT <var=value>...]
#              [ARGUMENTS <argument>...])
#
# Registers one CTest run of <target> under mpiexec for each process count, named
# <target><suffix>_np<n> and labelled "mpi" and "RANK_<n>", with the given environment and
# program arguments. Open MPI refuses more processes than cores
# unless told to oversubscribe, and small machines have as few as 2 cores, so every run may
# oversubscribe; such ranks are left unbound, and an idle rank yields its core (Open MPI polls
# without yielding wherever it counts more cores than the run may use, as under a taskset: there
# the many small collectives of the failure tests took minutes instead of a second). The timeout
# makes a hang fail quickly.
include_guard(GLOBAL)

set(DISTMATRIX_MPI_TEST_TIMEOUT 120 CACHE STRING "Seconds before an MPI test run counts as hung")

execute_process(COMMAND ${MPIEXEC_EXECUTABLE} --version OUTPUT_VARIABLE _mpiexec_version
                ERROR_QUIET)
# Kept in the cache: the guard runs this file once, and every folder that adds MPI tests needs it.
set(_oversubscribe)
if(_mpiexec_version MATCHES "Open MPI|OpenRTE")
    set(_oversubscribe --oversubscribe --bind-to none --mca mpi_yield_when_idle 1)
endif()
set(DISTMATRIX_MPIEXEC_OVERSUBSCRIBE "${_oversubscribe}" CACHE INTERNAL
    "mpiexec's options that let every MPI test run on a machine with fewer cores")

function(add_mpi_test target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SUFFIX" "ENVIRONMENT;ARGUMENTS")
    foreach(np IN LISTS arg_UNPARSED_ARGUMENTS)
        set(name ${target}${arg_SUFFIX}_np${np})
        add_test(NAME ${name}
                 COMMAND ${MPIEXEC_EXECUTABLE} ${MPIEXEC_NUMPROC_FLAG} ${np}
                         ${DISTMATRIX_MPIEXEC_OVERSUBSCRIBE} ${MPIEXEC_PREFLAGS}
                         $<TARGET_FILE:${target}> ${MPIEXEC_POSTFLAGS} ${arg_ARGUMENTS})
        set_tests_properties(${name} PROPERTIES LABELS "mpi;RANK_${np}" PROCESSORS ${np}
                                                TIMEOUT ${DISTMATRIX_MPI_TEST_TIMEOUT})
        if(arg_ENVIRONMENT)
            set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
        endif()
    endforeach()
endfunction()
