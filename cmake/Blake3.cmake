# BLAKE3 from the reference C sources that Debian ships in librust-blake3-dev,
# with the x86-64 SIMD variants (SSE2, SSE4.1, AVX2, AVX-512) in assembly.
file(GLOB OSTREL_BLAKE3_DIR /usr/share/cargo/registry/blake3-*/c)
list(SORT OSTREL_BLAKE3_DIR)
list(GET OSTREL_BLAKE3_DIR -1 OSTREL_BLAKE3_DIR)
if(NOT EXISTS ${OSTREL_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found: run scripts/setup (package librust-blake3-dev)")
endif()
add_library(ostrel_blake3 STATIC
  ${OSTREL_BLAKE3_DIR}/blake3.c
  ${OSTREL_BLAKE3_DIR}/blake3_dispatch.c
  ${OSTREL_BLAKE3_DIR}/blake3_portable.c
  ${OSTREL_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${OSTREL_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${OSTREL_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${OSTREL_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(ostrel_blake3 SYSTEM PUBLIC ${OSTREL_BLAKE3_DIR})
set_target_properties(ostrel_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11)
