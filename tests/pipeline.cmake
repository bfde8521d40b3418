# The extraction pipeline, the install-script hand-off, and what their
# children start with from every state the launcher can be started in.
target_sources(kavro_tests PRIVATE pipeline_test.cpp)

set(pipeline_fixtures "${CMAKE_CURRENT_SOURCE_DIR}/fixtures")

# INSTALL is the recorder: arguments, working directory, descriptors, signals.
# Dynamic: a test preloads the fork shim into it.
add_recorder_installer(pipeline_rec STATIC OFF)

# The same with half a megabyte of random bytes beside it, so that the decoded
# archive is far larger than a pipe holds.
set(pipeline_big "${CMAKE_CURRENT_BINARY_DIR}/pipeline-big")
if(NOT EXISTS "${pipeline_big}/KavroOndrel/filler")
  string(RANDOM LENGTH 524288 RANDOM_SEED 104 filler)
  file(WRITE "${pipeline_big}/KavroOndrel/filler" "${filler}")
endif()
add_recorder_installer(pipeline_big EXTRA_DIR "${pipeline_big}")

# A shell script INSTALL that says it ran and ends as its environment asks.
add_test_installer(pipeline_script "${pipeline_fixtures}/pipeline-script")
# Archives that can never install, which the build refuses unless told not to.
add_test_installer(pipeline_noinstall "${pipeline_fixtures}/pipeline-noinstall" CHECK_ARCHIVE OFF)
add_test_installer(pipeline_noexec "${pipeline_fixtures}/pipeline-noexec" CHECK_ARCHIVE OFF)

# A sound stream of an archive cut off inside its README, after INSTALL: tar
# extracts the script, then fails.
set(truncated "${CMAKE_CURRENT_BINARY_DIR}/pipeline_truncated.lzma")
add_custom_command(
  OUTPUT "${truncated}"
  COMMAND sh -c "xz -dc \"$1\" | head -c 3072 | xz --format=lzma -6 -c > \"$2\"" sh
          "${CMAKE_CURRENT_BINARY_DIR}/pipeline_script.lzma" "${truncated}"
  DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/pipeline_script.lzma"
  VERBATIM)

# A stream header (properties, unknown size) followed by bytes the decoder
# rejects: a range coder's stream never begins with 0xff.
set(corrupt "${CMAKE_CURRENT_BINARY_DIR}/pipeline_corrupt.lzma")
set(corrupt_bytes "\\135\\000\\000\\200\\000")
string(APPEND corrupt_bytes "\\377\\377\\377\\377\\377\\377\\377\\377")
string(APPEND corrupt_bytes "\\377not an lzma stream")
add_custom_command(
  OUTPUT "${corrupt}"
  COMMAND sh -c "printf '${corrupt_bytes}' > \"$1\"" sh "${corrupt}"
  VERBATIM)

foreach(name IN ITEMS truncated corrupt)
  add_installer_from_payload(pipeline_${name} "${CMAKE_CURRENT_BINARY_DIR}/pipeline_${name}.lzma")
  add_dependencies(kavro_tests pipeline_${name})
  string(TOUPPER "${name}" macro)
  target_compile_definitions(kavro_tests PRIVATE
    KAVRO_PIPELINE_${macro}="$<TARGET_FILE:pipeline_${name}>")
endforeach()

# Makes one of an installer's forks or waits fail.
add_library(pipeline_shim_children SHARED shims/shim_children.c)
target_link_libraries(pipeline_shim_children PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(kavro_tests pipeline_shim_children)
target_compile_definitions(kavro_tests PRIVATE
  KAVRO_PIPELINE_SHIM_CHILDREN="$<TARGET_FILE:pipeline_shim_children>")
kavro_test_label(pipeline "Extraction.*:HandOff.*:StartingState.*:Waits.*")
