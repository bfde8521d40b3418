# Interrupts, the exit sequence, the children's signal state, and failure
# injection through preloaded shims.
target_sources(kavro_tests PRIVATE signals_test.cpp)

find_package(Threads REQUIRED)

# Preloaded into the launcher: one thread made and joined before main, so the
# C library's heap and stream locks are really taken.
add_library(kavro_shim_threads SHARED shims/shim_threads.c)
target_link_libraries(kavro_shim_threads PRIVATE Threads::Threads)
# Preloaded into the launcher: one allocation of a given size fails.
add_library(kavro_shim_fault SHARED shims/shim_fault.c)
target_link_libraries(kavro_shim_fault PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(kavro_tests kavro_shim_threads kavro_shim_fault)

# INSTALL is the recorder. The signal tests' installers are dynamic: the
# tests preload shims into them.
add_recorder_installer(signals_rec STATIC OFF)

# An entry whose name is 180 characters long, so that its child path during
# the removal has a size no other allocation has.
set(signals_longname "${CMAKE_CURRENT_BINARY_DIR}/signals-longname")
string(REPEAT "n" 180 signals_long_entry)
if(NOT EXISTS "${signals_longname}/KavroOndrel/${signals_long_entry}")
  file(WRITE "${signals_longname}/KavroOndrel/${signals_long_entry}" "stays\n")
endif()
add_recorder_installer(signals_longname EXTRA_DIR "${signals_longname}" STATIC OFF)

# The recorder beside 50 MB of counted lines: an extraction that lasts long
# enough to be interrupted. Compressed fast (-1), and the folder dropped once
# the payload is made, to keep the build short and the build tree small.
set(signals_big_dir "${CMAKE_CURRENT_BINARY_DIR}/signals_big.archive")
set(signals_big_payload "${CMAKE_CURRENT_BINARY_DIR}/signals_big.lzma")
set(signals_big_script "${CMAKE_CURRENT_BINARY_DIR}/signals-big.sh")
# Written only when its text changes, so a new configure makes nothing anew.
file(CONFIGURE OUTPUT "${signals_big_script}" CONTENT [[
set -eu
rm -rf "$1"
mkdir -p "$1/KavroOndrel"
cp "$2" "$1/KavroOndrel/INSTALL"
seq 1 6500000 > "$1/KavroOndrel/big"
(cd "$1" && tar --format=gnu --owner=0 --group=0 --numeric-owner \
  -cf - KavroOndrel/INSTALL KavroOndrel/big) |
  xz --format=lzma -1 -c > "$3.tmp"
mv "$3.tmp" "$3"
rm -rf "$1"
]] @ONLY)
add_custom_command(
  OUTPUT "${signals_big_payload}"
  COMMAND sh "${signals_big_script}" "${signals_big_dir}" "$<TARGET_FILE:kavro_recorder>"
          "${signals_big_payload}"
  DEPENDS kavro_recorder "${signals_big_script}"
  COMMENT "Making the 50 MB payload for the interrupt tests"
  VERBATIM)
add_installer_from_payload(signals_big "${signals_big_payload}" STATIC OFF)
add_dependencies(kavro_tests signals_big)

target_compile_definitions(kavro_tests PRIVATE
  KAVRO_SIGNALS_BIG="$<TARGET_FILE:signals_big>"
  KAVRO_SIGNALS_LONG_ENTRY="${signals_long_entry}"
  KAVRO_SIGNALS_RECORDER="$<TARGET_FILE:kavro_recorder>"
  KAVRO_SHIM_THREADS="$<TARGET_FILE:kavro_shim_threads>"
  KAVRO_SHIM_FAULT="$<TARGET_FILE:kavro_shim_fault>")
kavro_test_label(signals "Interrupts.*:Sigterm.*:ChildSignalState.*:Allocation.*")
