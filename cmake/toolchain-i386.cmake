# 32-bit x86 on an x86-64 Debian host: the multilib compilers (g++-multilib,
# whose libc6-dev-i386 has the static C library too) and the i386 packages
# (liblzma-dev:i386, libgtest-dev:i386). The test binaries run on the host as
# they are.

# -m32 for every step, the assembler's included, so that the payload object
# is 32-bit like the rest and links with it.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_ASM_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# With -m32 CMake takes the library architecture (i386-linux-gnu) from the
# compiler, so find_package(GTest) finds the i386 config package first.

# pkg-config sees only the i386 .pc files (and the architecture-free ones);
# otherwise it would hand out the host's liblzma.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
