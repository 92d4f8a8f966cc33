# Writes OUT, a header defining VORTRACE_COMMIT as what `git describe` says
# of the checkout in SOURCE ("unknown" without git), and touches it only
# when that changes, so that a build recompiles only what it must.
#   cmake -DGIT=... -DSOURCE=... -DOUT=... -P commit.cmake
set(described "unknown")
if(GIT AND EXISTS ${SOURCE}/.git)
  execute_process(COMMAND ${GIT} describe --always --dirty --abbrev=12
                  WORKING_DIRECTORY ${SOURCE}
                  OUTPUT_VARIABLE output OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0)
    set(described "${output}")
  endif()
endif()
file(CONFIGURE OUTPUT ${OUT} CONTENT "#define VORTRACE_COMMIT \"${described}\"\n")
