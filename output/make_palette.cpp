// Writes the built-in palette as a palette file: vortrace-palette <file>.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output/bmp.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vortrace-palette <palette file>\n");
    return 2;
  }
  if (!write_palette_file(argv[1])) {
    std::fprintf(stderr, "vortrace-palette: cannot write %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
