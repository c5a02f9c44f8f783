# Shared part of the cross toolchains: Debian's cross compiler for
# ${dispvop_triplet}, the target's libraries and loader under /usr/<triplet>,
# and an emulator to run what is built (tests, discovery, the tool itself).
# Included by the per-architecture files beside this one, which set
# CMAKE_SYSTEM_PROCESSOR, dispvop_triplet and dispvop_qemu or dispvop_loader.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${dispvop_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${dispvop_triplet}-g++)

# Where the target's shared libraries and its ELF loader are. Debian's
# cross compilers know it already; the emulator and the tests need it.
set(DISPVOP_TARGET_SYSROOT /usr/${dispvop_triplet})

# Libraries and packages (GoogleTest above all) only for the target, never
# the host's; programs from the host.
set(CMAKE_FIND_ROOT_PATH ${DISPVOP_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No binfmt_misc: every target program is started through qemu, which finds
# the loader and libraries under the sysroot, or, for code this kernel runs
# itself, through the target's own loader (dispvop_loader, in the sysroot's
# lib/). The tests hand qemu the sysroot as QEMU_LD_PREFIX.
if(DEFINED dispvop_loader)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DISPVOP_TARGET_SYSROOT}/lib/${dispvop_loader}
      --library-path ${DISPVOP_TARGET_SYSROOT}/lib)
  set(DISPVOP_TARGET_QEMU_LD_PREFIX "")
else()
  find_program(DISPVOP_QEMU ${dispvop_qemu} REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DISPVOP_QEMU} -L ${DISPVOP_TARGET_SYSROOT})
  set(DISPVOP_TARGET_QEMU_LD_PREFIX ${DISPVOP_TARGET_SYSROOT})
endif()
