# Debian's hardening flags, each where the compiler or linker accepts it
# (the s390x and arm64 compilers reject -fcf-protection): fortify, stack
# protection, PIE and full RELRO, as options of the calling directory and
# so of every target defined below it. The project's own build calls
# dispvop_harden(); the benchmark calls it, through bench/reference.cmake,
# on the sources of older commits, so that both are built with one list.
include_guard(GLOBAL)
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

function(dispvop_harden)
  # Fortify needs the optimiser; without it glibc only warns. The
  # compiler's own default level is undefined first.
  add_compile_options(
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "DISPVOP_HAS${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
      add_compile_options(${flag})
    endif()
  endforeach()
  check_cxx_compiler_flag(-fPIE DISPVOP_HAS_FPIE)
  check_linker_flag(CXX -pie DISPVOP_HAS_PIE)
  if(DISPVOP_HAS_FPIE AND DISPVOP_HAS_PIE)
    add_compile_options(-fPIE)
    add_link_options(-pie)
  endif()
  check_linker_flag(CXX "LINKER:-z,relro,-z,now" DISPVOP_HAS_RELRO_NOW)
  if(DISPVOP_HAS_RELRO_NOW)
    add_link_options("LINKER:-z,relro,-z,now")
  endif()
endfunction()
