# Serial ports: listing with libserialport everywhere; opening with termios on
# POSIX and with libserialport on Windows.
pkg_check_modules(LIBSERIALPORT REQUIRED IMPORTED_TARGET libserialport)
if(WIN32)
  set(_zenu_serial_open win/serial_win.cpp)
else()
  set(_zenu_serial_open posix/serial_posix.cpp)
endif()
add_library(zenu_platform_serial STATIC serial.cpp ${_zenu_serial_open})
zenu_warnings(zenu_platform_serial)
target_link_libraries(zenu_platform_serial PUBLIC zenu_base PRIVATE PkgConfig::LIBSERIALPORT)
