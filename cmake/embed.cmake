# zenu_embed(target NAMESPACE ns FILES path=symbol ... [DEPENDS targets...])
# Carries files in the program as read-only bytes (assembler .incbin, so large
# files cost no compile time). Each symbol is exposed in the generated header
# <target.h> as `std::span<const unsigned char> ns::symbol()`.
function(zenu_embed target)
  cmake_parse_arguments(E "" "NAMESPACE" "FILES;DEPENDS" ${ARGN})
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed)
  file(MAKE_DIRECTORY ${outdir}/include)
  set(sources)
  set(decls "")
  foreach(pair IN LISTS E_FILES)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 path)
    list(GET parts 1 sym)
    get_filename_component(abs ${path} ABSOLUTE)
    string(REPLACE "::" "_" mangled "${E_NAMESPACE}_${sym}")
    set(out ${outdir}/${sym}.cpp)
    file(WRITE ${out}.tmp
"#include <span>
// Generated: carries ${path}.
#if defined(_WIN32)
#define ZENU_RODATA \".section .rdata,\\\"dr\\\"\\n\"
#define ZENU_HIDE(s) \".globl \" s \"\\n\"
#define ZENU_VIS
#else
#define ZENU_RODATA \".section .rodata\\n\"
#define ZENU_HIDE(s) \".globl \" s \"\\n.hidden \" s \"\\n\"
#define ZENU_VIS __attribute__((visibility(\"hidden\")))
#endif
asm(ZENU_RODATA
    ZENU_HIDE(\"zenu_embed_${mangled}_begin\")
    ZENU_HIDE(\"zenu_embed_${mangled}_end\")
    \".balign 16\\n\"
    \"zenu_embed_${mangled}_begin:\\n\"
    \".incbin \\\"${abs}\\\"\\n\"
    \"zenu_embed_${mangled}_end:\\n\"
    \".byte 0\\n\"
    \".text\\n\");
extern \"C\" ZENU_VIS const unsigned char zenu_embed_${mangled}_begin[];
extern \"C\" ZENU_VIS const unsigned char zenu_embed_${mangled}_end[];
namespace ${E_NAMESPACE} {
std::span<const unsigned char> ${sym}() {
  return {zenu_embed_${mangled}_begin, zenu_embed_${mangled}_end};
}
}  // namespace ${E_NAMESPACE}
")
    file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
    set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${abs}")
    list(APPEND sources ${out})
    string(APPEND decls "std::span<const unsigned char> ${sym}();\n")
  endforeach()
  file(WRITE ${outdir}/include/${target}.h.tmp
    "#pragma once\n#include <span>\nnamespace ${E_NAMESPACE} {\n${decls}}  // namespace ${E_NAMESPACE}\n")
  file(COPY_FILE ${outdir}/include/${target}.h.tmp ${outdir}/include/${target}.h ONLY_IF_DIFFERENT)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${outdir}/include)
  if(E_DEPENDS)
    add_dependencies(${target} ${E_DEPENDS})
  endif()
endfunction()
