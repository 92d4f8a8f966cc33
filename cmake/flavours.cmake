# Every module is compiled once per flavour; a flavour is a set of compile
# and link flags.  EmuDebug and EmuRelease make the two deliverables; Asan
# and Tsan exist for the test suites only.
#
# All flavours compile floating point exactly as written: results are
# reproducible to the last bit, and a fused multiply-add or a
# reassociation would change them.

set(VORTRACE_FLAVOURS EmuDebug EmuRelease)
if(VORTRACE_SANITIZERS AND VORTRACE_BUILD_TESTS)
  list(APPEND VORTRACE_FLAVOURS Asan Tsan)
endif()

set(VORTRACE_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
set(VORTRACE_EXACT_FP -ffp-contract=off -fno-fast-math)

set(VORTRACE_FLAGS_EmuDebug -O0 -g)
set(VORTRACE_FLAGS_EmuRelease -O2 -DNDEBUG)
set(VORTRACE_FLAGS_Asan -O1 -g -fno-omit-frame-pointer
    -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
set(VORTRACE_FLAGS_Tsan -O1 -g -fsanitize=thread)
set(VORTRACE_LINK_Asan -fsanitize=address,undefined,float-cast-overflow)
set(VORTRACE_LINK_Tsan -fsanitize=thread)

# vortrace_flavour(<target> <flavour>): give a target the flags of a flavour.
function(vortrace_flavour target flavour)
  if(NOT flavour IN_LIST VORTRACE_FLAVOURS)
    message(FATAL_ERROR "unknown flavour '${flavour}' for ${target}")
  endif()
  target_compile_options(${target} PRIVATE ${VORTRACE_WARNINGS} ${VORTRACE_EXACT_FP}
                                           ${VORTRACE_FLAGS_${flavour}})
  target_link_options(${target} PRIVATE ${VORTRACE_LINK_${flavour}})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# vortrace_module(<name> SOURCES ... [LIBRARIES ...]): an object library
# <name>-<flavour> for every flavour, linked with the given libraries.  Object libraries, not archives: every module carries
# a static-initialisation routine that nothing references by name, which an
# archive would leave out of the link.
function(vortrace_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBRARIES" ${ARGN})
  foreach(flavour IN LISTS VORTRACE_FLAVOURS)
    add_library(${name}-${flavour} OBJECT ${M_SOURCES})
    vortrace_flavour(${name}-${flavour} ${flavour})
    target_link_libraries(${name}-${flavour} PUBLIC ${M_LIBRARIES})
  endforeach()
endfunction()

# The modules of the program.  Their registrations run in the order of
# their initialisation priorities (device/kernels/module_image.h), whatever the
# link order.
set(VORTRACE_MODULES driver dynamics output kernels emu_runtime cutil trace common)

# vortrace_link_modules(<target> <flavour> [modules...]): link a target
# against the given modules (default: all) of one flavour.
function(vortrace_link_modules target flavour)
  set(modules ${ARGN})
  if(NOT modules)
    set(modules ${VORTRACE_MODULES})
  endif()
  foreach(module IN LISTS modules)
    target_link_libraries(${target} PRIVATE ${module}-${flavour})
  endforeach()
  target_link_libraries(${target} PRIVATE Threads::Threads)
endfunction()
