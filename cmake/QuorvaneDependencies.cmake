find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(LC3 REQUIRED IMPORTED_TARGET lc3)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
pkg_check_modules(OPUSFILE REQUIRED IMPORTED_TARGET opusfile)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(USB REQUIRED IMPORTED_TARGET libusb-1.0)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)

# sonic ships no pkg-config file.
find_library(SONIC_LIBRARY sonic REQUIRED)
find_path(SONIC_INCLUDE_DIR sonic.h REQUIRED)
add_library(sonic::sonic UNKNOWN IMPORTED)
set_target_properties(sonic::sonic PROPERTIES
  IMPORTED_LOCATION ${SONIC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${SONIC_INCLUDE_DIR})

if(QUORVANE_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
endif()
