# The decoder on streams the build makes (decoder-streams/README.md) and on the
# peer corpus of LZMA-alone streams in peer-streams/.
set(KAVRO_DECODER_STREAMS "${CMAKE_CURRENT_BINARY_DIR}/decoder-streams")
set(decoder_stream_names
  text unknown_size-with_eopm dict_4k unknown_size-cut header_only
  known_size-with_eopm too_small_size too_big_size-fe too_big_size-2_38
  zero_size props_225 props_224 lc4_lp1 dict_odd dict_4g dict_0)
set(decoder_streams "")
foreach(name IN LISTS decoder_stream_names)
  if(name STREQUAL "text")
    list(APPEND decoder_streams "${KAVRO_DECODER_STREAMS}/text")
  else()
    list(APPEND decoder_streams "${KAVRO_DECODER_STREAMS}/${name}.lzma")
  endif()
endforeach()
add_custom_command(
  OUTPUT ${decoder_streams}
  COMMAND sh "${CMAKE_CURRENT_SOURCE_DIR}/decoder-streams/make.sh" "${KAVRO_DECODER_STREAMS}"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/decoder-streams/make.sh"
  COMMENT "Making the decoder's test streams"
  VERBATIM)
add_custom_target(kavro_tests_decoder_streams DEPENDS ${decoder_streams})
add_dependencies(kavro_tests kavro_tests_decoder_streams)

target_sources(kavro_tests PRIVATE decoder_test.cpp)
target_compile_definitions(kavro_tests PRIVATE
  KAVRO_DECODER_STREAMS="${KAVRO_DECODER_STREAMS}"
  KAVRO_PEER_STREAMS="${CMAKE_CURRENT_SOURCE_DIR}/peer-streams")

# An installer whose payload is some 8 MiB, whose INSTALL reports the
# launcher's memory figures; its archive is kept as what the payload decodes
# to.
set(memory_fixture "${CMAKE_CURRENT_SOURCE_DIR}/fixtures/memory")
set(memory_archive "${CMAKE_CURRENT_BINARY_DIR}/decoder_memory.tar")
set(memory_payload "${CMAKE_CURRENT_BINARY_DIR}/decoder_memory.lzma")
add_custom_command(
  OUTPUT "${memory_payload}" "${memory_archive}"
  COMMAND sh "${memory_fixture}/make-payload.sh" "${memory_fixture}/KavroOndrel/INSTALL"
          "${memory_archive}" "${memory_payload}"
  DEPENDS "${memory_fixture}/make-payload.sh" "${memory_fixture}/KavroOndrel/INSTALL"
  COMMENT "Making a payload of 8 MiB of random bytes"
  VERBATIM)
add_installer_from_payload(decoder_memory "${memory_payload}")
hand_installer_to_tests(decoder_memory)
target_compile_definitions(kavro_tests PRIVATE
  KAVRO_DECODER_MEMORY_PAYLOAD="${memory_payload}"
  KAVRO_DECODER_MEMORY_ARCHIVE="${memory_archive}")
kavro_test_label(decoder "Decoder*:*/DecoderStreams.*")
