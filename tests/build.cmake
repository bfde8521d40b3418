# The build's refusal of archives that could never install: the check step as
# the build runs it, and builds of the product from a broken folder or payload.
target_sources(kavro_tests PRIVATE build_test.cpp)
set(toolchain "")
if(CMAKE_TOOLCHAIN_FILE)
  get_filename_component(toolchain "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
endif()
target_compile_definitions(kavro_tests PRIVATE
  KAVRO_CHECK_ARCHIVE_SCRIPT="${PROJECT_SOURCE_DIR}/payload/check-archive.sh"
  KAVRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  KAVRO_CMAKE="${CMAKE_COMMAND}"
  KAVRO_CMAKE_GENERATOR="${CMAKE_GENERATOR}"
  KAVRO_C_COMPILER="${CMAKE_C_COMPILER}"
  KAVRO_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
  KAVRO_TOOLCHAIN_FILE="${toolchain}")
kavro_test_label(build "ArchiveCheck.*")
