# Cross build for i386 with Debian's i686-linux-gnu toolchain, run under qemu-i386.
# 32-bit long and pointers; off_t is 64 bits only through the large-file
# define, which the build sets.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(dispvop_triplet i686-linux-gnu)
set(dispvop_qemu qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
