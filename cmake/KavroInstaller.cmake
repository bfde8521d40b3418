# Making installers: a payload placed between c_start and c_end, linked with
# the launcher.
#
#   add_installer(TARGET ARCHIVE_DIR)          from a folder that holds KavroOndrel/
#   add_installer_from_payload(TARGET PAYLOAD) from a ready LZMA-alone file
#   add_payload_object(TARGET PAYLOAD)         just the object with the labels

set(KAVRO_MAKE_PAYLOAD "${CMAKE_CURRENT_LIST_DIR}/../payload/make-payload.sh")
set(KAVRO_PAYLOAD_ASM "${CMAKE_CURRENT_LIST_DIR}/../payload/payload.S.in")

function(add_payload_object TARGET PAYLOAD)
  get_filename_component(KAVRO_PAYLOAD_FILE "${PAYLOAD}" ABSOLUTE)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.S")
  configure_file("${KAVRO_PAYLOAD_ASM}" "${asm}" @ONLY)
  add_library(${TARGET} OBJECT "${asm}")
  # CMake does not scan .incbin: the payload is named as the object's input.
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${KAVRO_PAYLOAD_FILE}")
endfunction()

# The reproducible payload of ARCHIVE_DIR, made at build time into OUTPUT.
function(add_payload_file OUTPUT ARCHIVE_DIR)
  get_filename_component(dir "${ARCHIVE_DIR}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${dir}/KavroOndrel")
    message(FATAL_ERROR "${dir} holds no KavroOndrel/ folder")
  endif()
  # Every build lists the folder (names, modes, change times) into a state
  # file that is rewritten only when it differs; the payload depends on it, so
  # an added, removed, edited or chmod-ed entry remakes the payload.
  set(state "${OUTPUT}.state")
  file(RELATIVE_PATH name "${CMAKE_BINARY_DIR}" "${OUTPUT}")
  string(MAKE_C_IDENTIFIER "payload_state_${name}" name)
  add_custom_target(${name}
    COMMAND sh "${KAVRO_MAKE_PAYLOAD}" --state "${dir}" "${state}"
    BYPRODUCTS "${state}"
    COMMENT "Looking for changes in ${dir}"
    VERBATIM)
  add_custom_command(
    OUTPUT "${OUTPUT}"
    COMMAND sh "${KAVRO_MAKE_PAYLOAD}" "${dir}" "${OUTPUT}"
    DEPENDS "${KAVRO_MAKE_PAYLOAD}" "${state}" ${name}
    COMMENT "Making the payload of ${dir}"
    VERBATIM)
endfunction()

function(add_installer_from_payload TARGET PAYLOAD)
  get_filename_component(payload "${PAYLOAD}" ABSOLUTE)
  if(EXISTS "${payload}" AND NOT IS_DIRECTORY "${payload}")
    file(SIZE "${payload}" size)
    if(size GREATER_EQUAL 2147483648)
      message(FATAL_ERROR "${payload}: a payload must be shorter than 2 GiB")
    endif()
  endif()
  add_payload_object(${TARGET}_payload "${payload}")
  add_executable(${TARGET} $<TARGET_OBJECTS:kavro_main> $<TARGET_OBJECTS:${TARGET}_payload>)
  target_link_libraries(${TARGET} PRIVATE kavro_core)
endfunction()

function(add_installer TARGET ARCHIVE_DIR)
  set(payload "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.lzma")
  add_payload_file("${payload}" "${ARCHIVE_DIR}")
  add_installer_from_payload(${TARGET} "${payload}")
endfunction()
