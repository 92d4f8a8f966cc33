# The clean runs that the end-to-end tests compare with: the release
# program, default and -cpu, each in a folder of its own under DIR with
# our palette.  cmake -DPROGRAM=... -DPALETTE=... -DDIR=... -P this file
foreach(mode device host)
  set(folder ${DIR}/${mode})
  file(REMOVE_RECURSE ${folder})
  file(MAKE_DIRECTORY ${folder})
  execute_process(COMMAND ${PALETTE} ${folder}/Seismic.pal RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot write the palette into ${folder}")
  endif()
  set(args "")
  if(mode STREQUAL "host")
    set(args -cpu)
  endif()
  execute_process(COMMAND ${PROGRAM} ${args} WORKING_DIRECTORY ${folder}
                  OUTPUT_FILE ${folder}/out.txt ERROR_FILE ${folder}/err.txt RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(READ ${folder}/err.txt said)
    message(FATAL_ERROR "the clean ${mode} run failed (${status}): ${said}")
  endif()
endforeach()
