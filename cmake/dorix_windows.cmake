# The Windows cross build (toolchain cmake/mingw-w64.cmake): the camera library
# dorix.dll and its tests, nothing else; the rest of the tree needs Linux
# packages. Tests run under wine64 in a private prefix inside the build folder.

find_package(Threads REQUIRED)
include_directories(${CMAKE_SOURCE_DIR})

# The GCC runtime and winpthread linked in, so dorix.dll and the test programs
# import system DLLs only.
add_link_options(-static -static-libgcc -static-libstdc++)
# The DLL the program carries is optimised; test code is built for a short
# compile (libdorix/CMakeLists.txt), GoogleTest without optimisation.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

# Header-only libraries the simulated camera uses, without the rest of the
# host's /usr/include.
set(DORIX_WIN_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${DORIX_WIN_HOST_HEADERS})
file(CREATE_LINK /usr/include/nlohmann ${DORIX_WIN_HOST_HEADERS}/nlohmann SYMBOLIC)

if(ZENU_TESTS)
  enable_testing()
  find_program(DORIX_WINE64 wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(DORIX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The test runs' wine prefix")
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    # Without network there is no add-on to install: the prefix must not ask.
    set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${DORIX_WINEPREFIX} WINEDEBUG=-all
        WINEDLLOVERRIDES=mscoree,mshtml= ${DORIX_WINE64})
  endif()

  # GoogleTest built from Debian's source package with this tool chain.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(_dorix_release_flags "${CMAKE_CXX_FLAGS_RELEASE}")
  set(CMAKE_CXX_FLAGS_RELEASE "-O0")
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  set(CMAKE_CXX_FLAGS_RELEASE "${_dorix_release_flags}")

  add_library(zenu_dorix_md5 STATIC ${CMAKE_SOURCE_DIR}/dorix/md5.cpp)
  zenu_warnings(zenu_dorix_md5)
  # The camera fixtures the simulated camera makes its blocks and frames with.
  set(_fixtures ${CMAKE_SOURCE_DIR}/testing/camera)
  add_library(zenu_camera_fixtures STATIC ${_fixtures}/calib_builder.cpp ${_fixtures}/raw_frames.cpp
    ${_fixtures}/known_units.cpp ${_fixtures}/depth_scene.cpp ${_fixtures}/replay_folder.cpp)
  zenu_warnings(zenu_camera_fixtures)
  target_link_libraries(zenu_camera_fixtures PUBLIC zenu_dorix_md5)
endif()

add_subdirectory(libdorix)
