# Warnings and floating-point flags for our own targets only.
#
# -ffp-contract=off: a product element is defined as rounded products added one by one; a fused
# multiply-add skips a rounding and changes the result. Never -ffast-math, for the same reason.
function(distmatrix_set_warnings target)
    target_compile_options(${target} PRIVATE
        $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                        -Woverloaded-virtual -ffp-contract=off>
        $<$<AND:$<BOOL:${DISTMATRIX_WARNINGS_AS_ERRORS}>,$<CXX_COMPILER_ID:GNU,Clang>>:-Werror>)
endfunction()
