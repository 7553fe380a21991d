# The fuzz targets, shared by fuzz/ (libFuzzer executables, DRAVIK_FUZZ) and
# tests/reliability/ (the same targets with a main that replays the corpus,
# run by ctest on every build).
set(DRAVIK_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(DRAVIK_FUZZ_TARGETS
  fuzz_read_registers
  fuzz_read_file_record
  fuzz_write_file_record
  fuzz_function100
  fuzz_transit
  fuzz_frame)

if(NOT TARGET dravik_fuzz_support)
  add_library(dravik_fuzz_support STATIC
    ${DRAVIK_FUZZ_DIR}/command_harness.cpp
    ${DRAVIK_FUZZ_DIR}/fuzz_host.cpp
    ${DRAVIK_FUZZ_DIR}/fuzz_session.cpp
    ${DRAVIK_FUZZ_DIR}/fuzz_settings.cpp
    ${DRAVIK_FUZZ_DIR}/reference.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/fake_host.cpp)
  target_link_libraries(dravik_fuzz_support PUBLIC dravik_core)
  # Linked as plain objects so that the fake clock takes the real one's place.
  add_library(dravik_fuzz_clock OBJECT ${PROJECT_SOURCE_DIR}/tests/support/fake_clock.cpp)
  target_link_libraries(dravik_fuzz_clock PRIVATE dravik_core)
endif()

# dravik_fuzz_executable(<executable> <target> LIBFUZZER|REPLAY)
function(dravik_fuzz_executable executable target kind)
  add_executable(${executable} ${DRAVIK_FUZZ_DIR}/${target}.cpp
                 $<TARGET_OBJECTS:dravik_fuzz_clock>)
  target_link_libraries(${executable} PRIVATE dravik_fuzz_support)
  if(kind STREQUAL "LIBFUZZER")
    target_link_options(${executable} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${executable} PRIVATE ${DRAVIK_FUZZ_DIR}/replay_main.cpp)
  endif()
endfunction()
