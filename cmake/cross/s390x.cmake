# Cross build for s390x with Debian's s390x-linux-gnu toolchain, run under qemu-s390x.
# Big-endian: every multi-byte field is read from its bytes.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(dispvop_triplet s390x-linux-gnu)
set(dispvop_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
