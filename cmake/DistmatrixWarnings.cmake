# Warnings for our own targets only. The floating-point flags that keep the products exact are
# set beside the project's languages, in the top-level CMakeLists.txt.
include_guard(GLOBAL)

function(distmatrix_set_warnings target)
    target_compile_options(${target} PRIVATE
        $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                        -Woverloaded-virtual>
        $<$<AND:$<BOOL:${DISTMATRIX_WARNINGS_AS_ERRORS}>,$<CXX_COMPILER_ID:GNU,Clang>>:-Werror>)
endfunction()
