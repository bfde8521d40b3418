# The option check, run against the tests' own installer of the sample.
target_sources(kavro_tests PRIVATE options_test.cpp)
kavro_test_label(options "OptionCheck.*")
