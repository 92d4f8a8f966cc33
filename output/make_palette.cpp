// Writes the built-in palette as a palette file: vortrace-palette <file>.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/text.h"
#include "output/bmp.h"
#include "common/file.h"

// Takes exactly one argument, the file to write, and exits with 0 when the palette was written or
// the help printed, 1 when output failed and 2 on wrong usage.
int main(int argc, char** argv) {
  const char* usage =
      "usage: vortrace-palette <palette file>\n"
      "Writes the built-in palette (Seismic.pal, 768 bytes) as the file: a regular file, or\n"
      "what a link leads to, is replaced whole or not at all; a device or a FIFO is written.\n";
  const std::string name = argc == 2 ? argv[1] : "";
  if (name == "--help" || name == "-h") {
    std::fputs(usage, stdout);
    // Buffered output can fail as late as the flush, so help that could not be written exits with
    // 1.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
  }
  // A lone "-" or an empty argument does not count as an option and goes on as the file name.
  if (argc != 2 || (name.size() > 1 && name[0] == '-')) {
    if (argc == 2) std::fprintf(stderr, "vortrace-palette: unknown option %s\n", vortrace::printable(name).c_str());
    std::fputs(usage, stderr);
    return 2;
  }
  const palette& colours = default_palette();
  if (!vortrace::write_named(name, colours.data(), colours.size())) {
    std::fprintf(stderr, "vortrace-palette: cannot write %s: %s\n", vortrace::printable(name).c_str(),
                 std::strerror(errno));
    return 1;
  }
  return 0;
}
