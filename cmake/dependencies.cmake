# Every third-party library the library uses, gathered in one interface target.
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS system thread regex coroutine context)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(SLEEF REQUIRED IMPORTED_TARGET sleef)
# libavcodec's ALAC encoder: libsndfile's overruns and stores wrong samples.
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)

# What the public headers need: linked PUBLIC and exported with the library
# (cmake/install.cmake finds the same packages again for its users).
# spdlog::spdlog carries spdlog's own definitions (SPDLOG_FMT_EXTERNAL, ...).
add_library(osr_deps INTERFACE)
target_link_libraries(osr_deps INTERFACE
  Boost::headers Boost::system Boost::regex Boost::coroutine Boost::context
  OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads
  fmt::fmt spdlog::spdlog
  PkgConfig::SNDFILE PkgConfig::SAMPLERATE PkgConfig::PORTAUDIO)
# What only the library's sources use: linked PRIVATE.
add_library(osr_private_deps INTERFACE)
target_link_libraries(osr_private_deps INTERFACE
  Boost::thread PkgConfig::LIBZIP PkgConfig::ZLIB PkgConfig::SLEEF PkgConfig::AVCODEC)
