// The kernel argument block of the emulated build: a kernel's arguments in
// order, each at the next offset aligned to its width (on this 64-bit host
// the ppush kernels' four addresses at 0, 8, 16 and 24, then t at 32 and
// dt at 36).  The host launch operations pack it, the device entries
// unpack it.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <tuple>

#include "device/runtime/runtime.h"

namespace vortrace::kernels {

// The offset of each argument of types A... in the block.
template <typename... A>
constexpr std::array<std::size_t, sizeof...(A)> argument_offsets() {
  std::array<std::size_t, sizeof...(A)> offsets{};
  std::size_t next = 0, k = 0;
  ((next = (next + sizeof(A) - 1) / sizeof(A) * sizeof(A), offsets[k++] = next, next += sizeof(A)), ...);
  return offsets;
}

// Places the arguments into the pending launch, abandoning it at the first
// one the runtime refuses, and starts the launch of host_function's kernel.
// The runtime copies each argument during the call, so the addresses of
// the parameters serve.
template <typename... A>
void pass_arguments_and_launch(const void* host_function, const A&... args) {
  constexpr auto offsets = argument_offsets<A...>();
  std::size_t k = 0;
  const bool all_set =
      ((cudaSetupArgument(&args, sizeof args, offsets[k++]) == cudaSuccess) && ...);
  if (all_set) cudaLaunch(host_function);
}

// The arguments, of types A..., that an argument block holds.
template <typename... A>
std::tuple<A...> unpack_arguments(const void* block) {
  constexpr auto offsets = argument_offsets<A...>();
  const auto* bytes = static_cast<const unsigned char*>(block);
  std::tuple<A...> arguments;
  std::size_t k = 0;
  std::apply([&](auto&... a) { ((std::memcpy(&a, bytes + offsets[k++], sizeof a)), ...); }, arguments);
  return arguments;
}

}  // namespace vortrace::kernels
