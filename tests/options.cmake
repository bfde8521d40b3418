# The option check, run against the product itself (KAVRO_INSTALLER).
target_sources(kavro_tests PRIVATE options_test.cpp)
