# The descriptor sweep of the children, in forked processes of the test. The
# launcher code in the test binary reads the open-files limit through
# descriptors_test.cpp's __wrap_getrlimit (or __wrap_getrlimit64 in a 32-bit
# build with 64-bit file offsets), which pass through unless a test fakes a
# limit.
target_sources(kavro_tests PRIVATE descriptors_test.cpp)
target_link_options(kavro_tests PRIVATE "LINKER:--wrap=getrlimit" "LINKER:--wrap=getrlimit64")
kavro_test_label(descriptors "CloseDescriptors.*:CompareDescriptors.*")
