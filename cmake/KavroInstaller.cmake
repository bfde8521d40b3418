# Making installers: a payload placed between c_start and c_end, linked with
# the launcher (the targets kavro_main and kavro_core of this tree, which a
# project of its own gets by add_subdirectory).
#
#   add_installer(TARGET ARCHIVE_DIR [STATIC ON|OFF] [CHECK_ARCHIVE ON|OFF])
#       from a folder that holds KavroOndrel/
#   add_installer_from_payload(TARGET PAYLOAD [STATIC ON|OFF] [CHECK_ARCHIVE ON|OFF])
#       from a ready LZMA-alone file
#   add_payload_file(OUTPUT ARCHIVE_DIR [CHECK_ARCHIVE ON|OFF])
#       the payload of a folder, made at build time
#   add_payload_object(TARGET PAYLOAD [DEPENDS file...])
#       just the object with the labels
#   kavro_folder_state(OUT_VAR DIR STATE)
#       what a rule DEPENDS on to run again on any change in DIR/KavroOndrel
#
# STATIC and CHECK_ARCHIVE default to the options below.

option(KAVRO_STATIC
  "Link installers fully static (liblzma.a and the C library's archive) and stripped" ON)
option(KAVRO_CHECK_ARCHIVE
  "Refuse to build an installer whose archive could never install" ON)

function(add_payload_object TARGET PAYLOAD)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS")
  get_filename_component(KAVRO_PAYLOAD_FILE "${PAYLOAD}" ABSOLUTE)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.S")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../payload/payload.S.in" "${asm}" @ONLY)
  # The extra files are listed as sources so that the rules making them run
  # before the object is assembled.
  add_library(${TARGET} OBJECT "${asm}" ${arg_DEPENDS})
  # CMake does not scan .incbin: the payload is named as the object's input.
  set_source_files_properties("${asm}" PROPERTIES
    OBJECT_DEPENDS "${KAVRO_PAYLOAD_FILE};${arg_DEPENDS}")
endfunction()

# Every build lists DIR/KavroOndrel (names, modes, change times) into STATE,
# rewritten only when it differs. OUT_VAR gets the file and the target that
# writes it, for a rule's DEPENDS: an added, removed, edited or chmod-ed
# entry then runs the rule again.
function(kavro_folder_state OUT_VAR DIR STATE)
  file(RELATIVE_PATH name "${CMAKE_BINARY_DIR}" "${STATE}")
  string(MAKE_C_IDENTIFIER "kavro_state_${name}" name)
  get_filename_component(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../payload/make-payload.sh" ABSOLUTE)
  add_custom_target(${name}
    COMMAND sh "${script}" --state "${DIR}" "${STATE}"
    BYPRODUCTS "${STATE}"
    COMMENT "Looking for changes in ${DIR}"
    VERBATIM)
  set(${OUT_VAR} "${STATE};${name}" PARENT_SCOPE)
endfunction()

# The reproducible payload of ARCHIVE_DIR, made at build time into OUTPUT,
# after the check of its INSTALL.
function(add_payload_file OUTPUT ARCHIVE_DIR)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "CHECK_ARCHIVE" "")
  if(NOT DEFINED arg_CHECK_ARCHIVE)
    set(arg_CHECK_ARCHIVE ${KAVRO_CHECK_ARCHIVE})
  endif()
  get_filename_component(scripts "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../payload" ABSOLUTE)
  get_filename_component(dir "${ARCHIVE_DIR}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${dir}/KavroOndrel")
    message(FATAL_ERROR "${dir} holds no KavroOndrel/ folder")
  endif()
  set(check "")
  if(arg_CHECK_ARCHIVE)
    set(check COMMAND sh "${scripts}/check-archive.sh" folder "${dir}")
  endif()
  kavro_folder_state(state "${dir}" "${OUTPUT}.state")
  add_custom_command(
    OUTPUT "${OUTPUT}"
    ${check}
    COMMAND sh "${scripts}/make-payload.sh" "${dir}" "${OUTPUT}"
    DEPENDS "${scripts}/make-payload.sh" "${scripts}/check-archive.sh" ${state}
    COMMENT "Making the payload of ${dir}"
    VERBATIM)
endfunction()

# The link options of a static installer: static-pie where the toolchain
# makes one (the C library's loader then relocates it at a random address),
# else plain static; checked once, with liblzma's archive.
function(kavro_static_link_options OUT_VAR)
  if(NOT DEFINED CACHE{KAVRO_STATIC_LINK})
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_LIBRARIES kavro_lzma kavro_lzma_static)
    set(CMAKE_REQUIRED_QUIET ON)
    set(program [[
      #include <lzma.h>
      #include <cstdio>
      int main() {
        lzma_stream s = LZMA_STREAM_INIT;
        const lzma_ret ret = lzma_alone_decoder(&s, UINT64_MAX);
        lzma_end(&s);
        return std::puts(ret == LZMA_OK ? "decoder" : "no decoder") < 0;
      }]])
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
    check_cxx_source_compiles("${program}" KAVRO_LINKS_STATIC_PIE)
    set(link "")
    if(KAVRO_LINKS_STATIC_PIE)
      set(link -static-pie)
    else()
      set(CMAKE_REQUIRED_LINK_OPTIONS -static)
      check_cxx_source_compiles("${program}" KAVRO_LINKS_STATIC)
      if(KAVRO_LINKS_STATIC)
        set(link -static)
      endif()
    endif()
    set(KAVRO_STATIC_LINK "${link}" CACHE INTERNAL "How a static installer is linked")
  endif()
  if(KAVRO_STATIC_LINK STREQUAL "")
    message(FATAL_ERROR "A static installer can't be linked here: it needs the C library's "
      "static archive and liblzma.a (on Debian and Ubuntu: libc6-dev and liblzma-dev), and a "
      "build without sanitizers. -DKAVRO_STATIC=OFF links the installers dynamically.")
  endif()
  set(${OUT_VAR} ${KAVRO_STATIC_LINK} -s PARENT_SCOPE)
endfunction()

function(add_installer_from_payload TARGET PAYLOAD)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "STATIC;CHECK_ARCHIVE" "")
  if(NOT DEFINED arg_STATIC)
    set(arg_STATIC ${KAVRO_STATIC})
  endif()
  if(NOT DEFINED arg_CHECK_ARCHIVE)
    set(arg_CHECK_ARCHIVE ${KAVRO_CHECK_ARCHIVE})
  endif()
  get_filename_component(payload "${PAYLOAD}" ABSOLUTE)
  if(EXISTS "${payload}" AND NOT IS_DIRECTORY "${payload}")
    file(SIZE "${payload}" size)
    if(size GREATER_EQUAL 2147483648)
      message(FATAL_ERROR "${payload}: a payload must be shorter than 2 GiB")
    endif()
  endif()
  set(checked "")
  if(arg_CHECK_ARCHIVE)
    # A payload that no rule of this build makes must be there already.
    get_source_file_property(generated "${payload}" GENERATED)
    if(NOT EXISTS "${payload}" AND NOT generated)
      message(FATAL_ERROR "${payload}: the payload is missing")
    endif()
    # The header is checked before the payload object is assembled, so an
    # installer that could never decode its payload is never linked.
    get_filename_component(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../payload/check-archive.sh" ABSOLUTE)
    set(checked "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.payload-checked")
    add_custom_command(
      OUTPUT "${checked}"
      COMMAND sh "${script}" payload "${payload}"
      COMMAND ${CMAKE_COMMAND} -E touch "${checked}"
      DEPENDS "${payload}" "${script}"
      COMMENT "Checking the payload ${payload}"
      VERBATIM)
  endif()
  add_payload_object(${TARGET}_payload "${payload}" DEPENDS ${checked})
  add_executable(${TARGET} $<TARGET_OBJECTS:kavro_main> $<TARGET_OBJECTS:${TARGET}_payload>)
  target_link_libraries(${TARGET} PRIVATE kavro_core)
  if(arg_STATIC)
    # Carries liblzma and the C library with it: an installer runs on
    # machines its builder has never seen.
    kavro_static_link_options(options)
    target_link_options(${TARGET} PRIVATE ${options})
    target_link_libraries(${TARGET} PRIVATE kavro_lzma_static)
  endif()
endfunction()

function(add_installer TARGET ARCHIVE_DIR)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "STATIC;CHECK_ARCHIVE" "")
  set(check "")
  if(DEFINED arg_CHECK_ARCHIVE)
    set(check CHECK_ARCHIVE ${arg_CHECK_ARCHIVE})
  endif()
  set(link "")
  if(DEFINED arg_STATIC)
    set(link STATIC ${arg_STATIC})
  endif()
  set(payload "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}.lzma")
  add_payload_file("${payload}" "${ARCHIVE_DIR}" ${check})
  add_installer_from_payload(${TARGET} "${payload}" ${check} ${link})
endfunction()
