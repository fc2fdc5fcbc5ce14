# BLAKE3: a system library when there is one, else the reference C sources
# that Debian ships inside its Rust crate package, built as a static library.
find_library(BLAKE3_SYSTEM_LIB blake3)
find_path(BLAKE3_SYSTEM_INCLUDE blake3.h)
if(BLAKE3_SYSTEM_LIB AND BLAKE3_SYSTEM_INCLUDE)
  add_library(blake3 INTERFACE)
  target_link_libraries(blake3 INTERFACE ${BLAKE3_SYSTEM_LIB})
  target_include_directories(blake3 INTERFACE ${BLAKE3_SYSTEM_INCLUDE})
else()
  file(GLOB BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
  list(SORT BLAKE3_DIRS)
  list(REVERSE BLAKE3_DIRS)
  list(GET BLAKE3_DIRS 0 BLAKE3_C_DIR)
  if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.c)
    message(FATAL_ERROR "BLAKE3 sources not found: run 'make deps' (librust-blake3-dev)")
  endif()
  # The portable implementation is enough: the daemon hashes a few short strings.
  add_library(blake3 STATIC
    ${BLAKE3_C_DIR}/blake3.c
    ${BLAKE3_C_DIR}/blake3_dispatch.c
    ${BLAKE3_C_DIR}/blake3_portable.c)
  target_compile_definitions(blake3 PRIVATE
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
  target_compile_options(blake3 PRIVATE -w)
  target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
  set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
