// Writes the built-in palette as a palette file: vortrace-palette <file>.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output/output.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vortrace-palette <palette file>\n");
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "vortrace-palette: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  const auto& colours = default_palette();
  const bool written = std::fwrite(colours.data(), 1, colours.size(), file) == colours.size();
  if (std::fclose(file) != 0 || !written) {
    std::fprintf(stderr, "vortrace-palette: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
