# Shared by every area: the run helpers, the recording program, and fixture
# installers whose INSTALL is the recorder.
target_sources(kavro_tests PRIVATE support.cpp)
target_compile_definitions(kavro_tests PRIVATE
  KAVRO_TEST_SCRATCH="${CMAKE_BINARY_DIR}/scratch")

add_executable(kavro_recorder recorder.cpp)

# bin/ holds a "tar" that records and then runs the real tar: put it first
# on PATH to see tar's side.
set(KAVRO_FAKEBIN "${CMAKE_CURRENT_BINARY_DIR}/fakebin")
add_custom_command(
  OUTPUT "${KAVRO_FAKEBIN}/tar"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${KAVRO_FAKEBIN}"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:kavro_recorder>" "${KAVRO_FAKEBIN}/tar"
  DEPENDS kavro_recorder
  VERBATIM)
add_custom_target(kavro_fakebin DEPENDS "${KAVRO_FAKEBIN}/tar")
add_dependencies(kavro_tests kavro_fakebin)
target_compile_definitions(kavro_tests PRIVATE KAVRO_FAKEBIN="${KAVRO_FAKEBIN}")

# The tests get the fixture installer TARGET built first, and its path as the
# macro KAVRO_<TARGET>.
function(hand_installer_to_tests TARGET)
  add_dependencies(kavro_tests ${TARGET})
  string(TOUPPER "${TARGET}" macro)
  string(MAKE_C_IDENTIFIER "${macro}" macro)
  target_compile_definitions(kavro_tests PRIVATE KAVRO_${macro}="$<TARGET_FILE:${TARGET}>")
endfunction()

# add_recorder_installer(TARGET [EXTRA_DIR dir] [STATIC ON|OFF]): an installer
# whose KavroOndrel/INSTALL is kavro_recorder, plus whatever EXTRA_DIR/KavroOndrel
# holds. Its path reaches the tests as the macro KAVRO_<TARGET>. A test that
# preloads a shim into it needs STATIC OFF: a static program ignores LD_PRELOAD.
function(add_recorder_installer TARGET)
  cmake_parse_arguments(arg "" "EXTRA_DIR;STATIC" "" ${ARGN})
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.archive")
  set(payload "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.lzma")
  set(make_payload "${PROJECT_SOURCE_DIR}/payload/make-payload.sh")
  set(copy_extra "")
  set(extra_state "")
  if(arg_EXTRA_DIR)
    set(copy_extra COMMAND ${CMAKE_COMMAND} -E copy_directory "${arg_EXTRA_DIR}/KavroOndrel" "${dir}/KavroOndrel")
    kavro_folder_state(extra_state "${arg_EXTRA_DIR}" "${payload}.extra.state")
  endif()
  add_custom_command(
    OUTPUT "${payload}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${dir}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}/KavroOndrel"
    ${copy_extra}
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:kavro_recorder>" "${dir}/KavroOndrel/INSTALL"
    COMMAND sh "${make_payload}" "${dir}" "${payload}"
    DEPENDS kavro_recorder "${make_payload}" ${extra_state}
    VERBATIM)
  set(link "")
  if(DEFINED arg_STATIC)
    set(link STATIC ${arg_STATIC})
  endif()
  add_installer_from_payload(${TARGET} "${payload}" ${link})
  hand_installer_to_tests(${TARGET})
endfunction()

# add_test_installer(TARGET ARCHIVE_DIR [add_installer's options]):
# add_installer for a fixture folder, its path reaching the tests as
# KAVRO_<TARGET>.
function(add_test_installer TARGET ARCHIVE_DIR)
  add_installer(${TARGET} "${ARCHIVE_DIR}" ${ARGN})
  hand_installer_to_tests(${TARGET})
endfunction()

# The tests' own installer of the sample archive, whatever the product is
# made from, in the form this build gives its installers.
add_test_installer(tests_sample "${PROJECT_SOURCE_DIR}/payload/sample")
target_compile_definitions(kavro_tests PRIVATE
  KAVRO_STATIC_INSTALLERS=$<BOOL:${KAVRO_STATIC}>)

# The product itself, as built from the sample archive or the folder given.
add_dependencies(kavro_tests kavro-installer)
target_compile_definitions(kavro_tests PRIVATE KAVRO_INSTALLER="$<TARGET_FILE:kavro-installer>")
