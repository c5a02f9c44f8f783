# Cross build for i386 with Debian's i686-linux-gnu toolchain, run natively
# through its own loader: this kernel runs 32-bit code, and qemu-i386 hangs
# in the child of every fork of a 32-bit glibc program.
# 32-bit long and pointers; off_t is 64 bits only through the large-file
# define, which the build sets.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(dispvop_triplet i686-linux-gnu)
set(dispvop_loader ld-linux.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
