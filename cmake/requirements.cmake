# Which optional parts are built, and the libraries they need.
#
# VORTRACE_TESTS and VORTRACE_BENCHMARKS are each ON, OFF or AUTO (the
# default).  AUTO builds a part where its libraries are found and says what
# it left out, so that the run's configure needs none of them.  ON requires
# them: a missing one stops the configure, naming its Debian package, so
# that no test is ever lost without a word.  With the tests ON, everything
# they test is required too: the benchmarks (unless they are OFF) and the
# OpenCL mode with them.
#
# Sets VORTRACE_BUILD_TESTS and VORTRACE_BUILD_BENCHMARKS (TRUE or FALSE).

set(VORTRACE_TESTS AUTO CACHE STRING "Build the test suites: AUTO (where their libraries are found), ON (required) or OFF")
set(VORTRACE_BENCHMARKS AUTO CACHE STRING "Build vortrace-bench and the micro-benchmarks: AUTO, ON (required) or OFF")
set_property(CACHE VORTRACE_TESTS PROPERTY STRINGS AUTO ON OFF)
set_property(CACHE VORTRACE_BENCHMARKS PROPERTY STRINGS AUTO ON OFF)
foreach(option VORTRACE_TESTS VORTRACE_BENCHMARKS)
  string(TOUPPER "${${option}}" value)
  if(value STREQUAL "TRUE" OR value STREQUAL "YES" OR value STREQUAL "1")
    set(value ON)
  elseif(value STREQUAL "FALSE" OR value STREQUAL "NO" OR value STREQUAL "0")
    set(value OFF)
  endif()
  if(NOT value MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "${option}=${${option}}: give ON, OFF or AUTO")
  endif()
  set(${option}_CHOICE ${value})
endforeach()
if(VORTRACE_TESTS_CHOICE STREQUAL "ON" AND VORTRACE_BENCHMARKS_CHOICE STREQUAL "AUTO")
  set(VORTRACE_BENCHMARKS_CHOICE ON)
endif()

# vortrace_decide(<part> <choice> <what> <also missing> <missing...>): sets
# VORTRACE_BUILD_<part> from the choice and what the part lacks ("library
# (Debian package)" entries).  Where the part is required and lacks
# something, the configure stops, naming all that either part lacks.
function(vortrace_decide part choice what also_missing)
  set(missing ${ARGN})
  set(build FALSE)
  if(choice STREQUAL "OFF")
  elseif(missing)
    if(choice STREQUAL "ON")
      set(all ${missing} ${also_missing})
      list(REMOVE_DUPLICATES all)
      list(JOIN all ", " all)
      message(FATAL_ERROR "vortrace: this machine lacks what the tests and benchmarks need: ${all}. "
                          "tools/setup.sh test installs it.")
    endif()
    list(JOIN missing ", " listed)
    message(STATUS "vortrace: ${what} not built: ${listed} not found (tools/setup.sh test installs them)")
  else()
    set(build TRUE)
  endif()
  set(VORTRACE_BUILD_${part} ${build} PARENT_SCOPE)
endfunction()

set(missing_for_tests)
if(NOT VORTRACE_TESTS_CHOICE STREQUAL "OFF")
  find_package(GTest)
  if(NOT GTest_FOUND)
    list(APPEND missing_for_tests "GoogleTest (libgtest-dev)")
  endif()
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_FOUND)
    list(APPEND missing_for_tests "Python 3 (python3)")
  elseif(VORTRACE_TESTS_CHOICE STREQUAL "ON")
    # The tools' tests draw the benchmark's plots, with the interpreter found
    # or, as tools/plot_bench.py falls back to it, with Debian's own.
    set(no_matplotlib 1)
    foreach(python ${Python3_EXECUTABLE} /usr/bin/python3)
      if(no_matplotlib AND EXISTS ${python})
        execute_process(COMMAND ${python} -c "import matplotlib"
                        RESULT_VARIABLE no_matplotlib OUTPUT_QUIET ERROR_QUIET)
      endif()
    endforeach()
    if(no_matplotlib)
      list(APPEND missing_for_tests "matplotlib (python3-matplotlib)")
    endif()
    # The benchmark's results are read by Google Benchmark's own compare
    # tool, in a test; it runs with Debian's interpreter and SciPy.
    if(NOT EXISTS /usr/share/benchmark/compare.py)
      list(APPEND missing_for_tests "Google Benchmark's compare tool (libbenchmark-tools)")
    endif()
    execute_process(COMMAND /usr/bin/python3 -c "import scipy"
                    RESULT_VARIABLE no_scipy OUTPUT_QUIET ERROR_QUIET)
    if(no_scipy)
      list(APPEND missing_for_tests "SciPy for Debian's python3 (python3-scipy)")
    endif()
  endif()
endif()

set(missing_for_benchmarks)
if(NOT VORTRACE_BENCHMARKS_CHOICE STREQUAL "OFF")
  find_package(benchmark)
  if(NOT benchmark_FOUND)
    list(APPEND missing_for_benchmarks "Google Benchmark (libbenchmark-dev)")
  endif()
  find_package(OpenMP)
  if(NOT OpenMP_CXX_FOUND)
    list(APPEND missing_for_benchmarks "OpenMP (g++ has it)")
  endif()
  find_package(nlohmann_json 3 CONFIG)
  if(NOT nlohmann_json_FOUND)
    list(APPEND missing_for_benchmarks "nlohmann's JSON library (nlohmann-json3-dev)")
  endif()
  find_package(OpenCL)
  if(NOT OpenCL_FOUND AND VORTRACE_TESTS_CHOICE STREQUAL "ON")
    list(APPEND missing_for_benchmarks "the OpenCL headers and loader (ocl-icd-opencl-dev, opencl-headers)")
  endif()
endif()

# Every missing library is named at once, before anything stops.
vortrace_decide(TESTS ${VORTRACE_TESTS_CHOICE} "the tests" "${missing_for_benchmarks}" ${missing_for_tests})
vortrace_decide(BENCHMARKS ${VORTRACE_BENCHMARKS_CHOICE} "the benchmarks" "${missing_for_tests}"
                ${missing_for_benchmarks})

# The tests of the OpenCL mode fail, not skip, where the tests are required
# and no OpenCL platform can be found at run time.
set(VORTRACE_REQUIRE_OPENCL_PLATFORM FALSE)
if(VORTRACE_TESTS_CHOICE STREQUAL "ON" AND VORTRACE_BUILD_BENCHMARKS)
  set(VORTRACE_REQUIRE_OPENCL_PLATFORM TRUE)
endif()
