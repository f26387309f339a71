# cmake -DOBJDUMP=<objdump> -DOBJECTS=<object>|<object>... -DEXPECT=none|some
#       [-DREGISTERS=<kind>|<kind>...] [-DMNEMONICS=<name>|<name>...] -P check_no_fma.cmake
#
# Disassembles the objects and looks for fused multiply-add instructions: on x86 FMA3 and FMA4,
# packed and scalar, on xmm, ymm and zmm registers, masked or not (vfmadd..., vfmsub...,
# vfnmadd..., vfnmsub..., vfmaddsub..., vfmsubadd...); on AArch64 the vector and scalar forms
# (fmla, fmls, fmadd, fmsub, fnmadd, fnmsub). With EXPECT=none it fails when it finds one and lists
# them; with EXPECT=some it fails when it finds none, or none on one of the REGISTERS kinds (such
# as ymm|zmm) or of the MNEMONICS (such as fmla|fnmsub), which shows that the search works.
if(NOT OBJDUMP)
    message(FATAL_ERROR "no objdump: install binutils")
endif()
string(REPLACE "|" ";" objects "${OBJECTS}")
set(found "")
set(instructions "")
foreach(object IN LISTS objects)
    execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${object}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${OBJDUMP} could not disassemble ${object}")
    endif()
    set(fused "\t(vfn?m(add|sub)[a-z0-9]*|fml[as]|fn?m(add|sub))")
    string(REGEX MATCHALL "${fused}[ \t][^\n]*" lines "${listing}")
    list(APPEND instructions ${lines})
    string(REGEX MATCHALL "${fused}[ \t]" hits "${listing}")
    string(REGEX REPLACE "[ \t]+(;|$)" "\\1" hits "${hits}")
    list(LENGTH hits count)
    if(count GREATER 0)
        list(REMOVE_DUPLICATES hits)
        string(REPLACE "\t" "" hits "${hits}")
        list(APPEND found "${object}: ${count} (${hits})")
    endif()
endforeach()
if(EXPECT STREQUAL "none" AND found)
    message(FATAL_ERROR "fused multiply-add instructions in the product code:\n${found}")
elseif(EXPECT STREQUAL "some" AND NOT found)
    message(FATAL_ERROR "no fused multiply-add found in ${OBJECTS}")
elseif(EXPECT STREQUAL "some" AND REGISTERS)
    string(REPLACE "|" ";" kinds "${REGISTERS}")
    foreach(kind IN LISTS kinds)
        if(NOT instructions MATCHES "%${kind}[0-9]")
            message(FATAL_ERROR "no fused multiply-add on ${kind} registers found in ${OBJECTS}")
        endif()
    endforeach()
endif()
if(EXPECT STREQUAL "some" AND MNEMONICS)
    string(REPLACE "|" ";" names "${MNEMONICS}")
    foreach(name IN LISTS names)
        if(NOT instructions MATCHES "\t${name}[ \t]")
            message(FATAL_ERROR "no ${name} found in ${OBJECTS}")
        endif()
    endforeach()
endif()
message(STATUS "checked ${OBJECTS}: ${found}")
