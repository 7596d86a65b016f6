# Compiler flags of the fuzzing build, included from the top-level CMakeLists.txt before any
# target is defined so that the whole program is instrumented for coverage.
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVOZARUDU_FUZZ=ON
option(VOZARUDU_FUZZ "Build the libFuzzer targets (clang only) with ASan and UBSan" OFF)
if(VOZARUDU_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VOZARUDU_FUZZ needs clang (libFuzzer); configure with CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
