# The build's payload: the sample's, linked into the test binary itself.
add_payload_file("${CMAKE_CURRENT_BINARY_DIR}/sample-payload.lzma" "${PROJECT_SOURCE_DIR}/payload/sample")
add_payload_object(kavro_tests_sample_payload "${CMAKE_CURRENT_BINARY_DIR}/sample-payload.lzma")
# A second payload of the same folder, made by its own build step.
add_payload_file("${CMAKE_CURRENT_BINARY_DIR}/sample-payload-again.lzma" "${PROJECT_SOURCE_DIR}/payload/sample")
add_custom_target(kavro_tests_payload_again DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/sample-payload-again.lzma")
add_dependencies(kavro_tests kavro_tests_payload_again)
target_sources(kavro_tests PRIVATE payload_test.cpp $<TARGET_OBJECTS:kavro_tests_sample_payload>)
target_compile_definitions(kavro_tests PRIVATE
  KAVRO_SAMPLE_PAYLOAD="${CMAKE_CURRENT_BINARY_DIR}/sample-payload.lzma"
  KAVRO_SAMPLE_PAYLOAD_AGAIN="${CMAKE_CURRENT_BINARY_DIR}/sample-payload-again.lzma"
  KAVRO_MAKE_PAYLOAD="${PROJECT_SOURCE_DIR}/payload/make-payload.sh"
  KAVRO_SAMPLE_DIR="${PROJECT_SOURCE_DIR}/payload/sample")
kavro_test_label(payload "Payload.*")
