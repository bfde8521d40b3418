# Values that straddle 32 bits, run on both word sizes. The launcher code in
# the test binary reads the open-files limit through the test's own
# __wrap_getrlimit (or __wrap_getrlimit64 in a 32-bit build with 64-bit file
# offsets), which pass through unless a test fakes a limit.
target_sources(kavro_tests PRIVATE wordsize_test.cpp)
target_link_options(kavro_tests PRIVATE "LINKER:--wrap=getrlimit" "LINKER:--wrap=getrlimit64")
kavro_test_label(wordsize "Wordsize.*")
