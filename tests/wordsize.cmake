# Values that straddle 32 bits, run on both word sizes.
target_sources(kavro_tests PRIVATE wordsize_test.cpp)
kavro_test_label(wordsize "Wordsize.*")
