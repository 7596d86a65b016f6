# Compiler flags of the fuzzing build, as the interface target vz_fuzz that every target links
# (through vz_flags, see the top-level CMakeLists.txt), so that the whole program is instrumented
# for coverage. Empty unless VOZARUDU_FUZZ is on.
#   cmake --preset fuzz        (clang, -DVOZARUDU_FUZZ=ON)
option(VOZARUDU_FUZZ "Build the libFuzzer targets (clang only) with ASan and UBSan" OFF)
add_library(vz_fuzz INTERFACE)
if(VOZARUDU_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VOZARUDU_FUZZ needs clang (libFuzzer); configure with CXX=clang++")
  endif()
  target_compile_options(vz_fuzz INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vz_fuzz INTERFACE -fsanitize=address,undefined)
endif()
