if(ZENU_SANITIZE)
  string(REPLACE ";" "," _zenu_san "${ZENU_SANITIZE}")
  add_compile_options(-fsanitize=${_zenu_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_zenu_san})
endif()
if("thread" IN_LIST ZENU_SANITIZE)
  # Asio's fences are fine under TSan's model; the warning is noise.
  add_compile_options(-Wno-tsan)
endif()
# The CI build type (scripts/test): the sanitizer builds made for a short
# compile. -O1, as the sanitizers advise, and line tables only (-g1), which is
# all their stack traces need; the full debug information of RelWithDebInfo
# costs a third of the build.
set(CMAKE_C_FLAGS_CI "-O1 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_CI "-O1 -g1 -DNDEBUG")
