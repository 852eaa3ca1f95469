# Warnings for our own targets only; third-party headers come in as SYSTEM.
function(zenu_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers -Wno-restrict>)
endfunction()
