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
