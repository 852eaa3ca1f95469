if(ZENU_SANITIZE)
  string(REPLACE ";" "," _zenu_san "${ZENU_SANITIZE}")
  add_compile_options(-fsanitize=${_zenu_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_zenu_san})
endif()
if("thread" IN_LIST ZENU_SANITIZE)
  # Asio's fences are fine under TSan's model; the warning is noise.
  add_compile_options(-Wno-tsan)
endif()
