# Cross build for arm64 with Debian's aarch64-linux-gnu toolchain, run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(dispvop_triplet aarch64-linux-gnu)
set(dispvop_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
