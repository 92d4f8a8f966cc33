# vortrace-Cuda: the program for real GPUs, from the sources of the
# emulated deliverables, with the kernels compiled by nvcc as device code.
# Only this target includes the toolkit's headers and links its runtime.
enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)

add_executable(vortrace-Cuda
  driver/main.cpp driver/dispatch.cpp driver/time_loop.cpp
  dynamics/integrators.cpp dynamics/seeding.cpp
  output/plot.cpp output/bmp.cpp output/palette.cpp trace/trace.cpp common/file.cpp common/cores.cpp common/thread.cpp
  device/cutil/cutil.cpp device/kernels/kernels.cu device/runtime/cuda/legacy.cu)
target_include_directories(vortrace-Cuda PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(vortrace-Cuda PRIVATE VORTRACE_CUDA NDEBUG)
target_compile_options(vortrace-Cuda PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${VORTRACE_WARNINGS} ${VORTRACE_EXACT_FP} -O2>
  # Device arithmetic exactly as written: no contraction into fused
  # multiply-adds, correctly rounded division, no flushing of subnormals.
  # The fat binary stays uncompressed, so that the kernels' sections can be
  # found in it without the toolkit's tools.
  $<$<COMPILE_LANGUAGE:CUDA>:-O2 -fmad=false -prec-div=true -ftz=false --no-compress
                             -Xcompiler=-ffp-contract=off>)
# Device code for Turing, Ampere, Ada, Hopper and Blackwell; PTX of the
# newest for GPUs after them.
set_target_properties(vortrace-Cuda PROPERTIES
  CUDA_ARCHITECTURES "75-real;80-real;86-real;89-real;90-real;100-real;120"
  CUDA_STANDARD 17)  # what CMake 3.25 can ask of nvcc; the kernel source needs no more
target_link_libraries(vortrace-Cuda PRIVATE CUDA::cudart_static Threads::Threads)
