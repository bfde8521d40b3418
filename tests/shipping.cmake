# The installers as they ship: the sample installed as a user would, and the
# static form, which carries everything it needs and no symbol table, run in
# a root that holds nothing but a static busybox.
target_sources(kavro_tests PRIVATE smoke_test.cpp shipping_test.cpp)
kavro_test_label(shipping "Sample.*:Shipping.*")
