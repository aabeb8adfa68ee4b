# The warnings every target of this project is built with. RELAY_WERROR turns
# them into errors; the presets that ./test builds (and so CI) set it, so a
# change that warns does not land. The compilers are Debian 12's GCC 12 and
# clang 14: a newer one may warn about more, hence an option.
option(RELAY_WERROR "Treat compiler warnings as errors" OFF)

function(relay_warnings target scope)
    target_compile_options(${target} ${scope} -Wall -Wextra -Wpedantic
                           $<$<BOOL:${RELAY_WERROR}>:-Werror>)
endfunction()
