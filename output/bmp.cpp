// The 8-bit paletted BMP writer.
//
// File layout, all fields little-endian:
//   offset  width  field
//        0      2  "BM"
//        2      4  file size
//        6      4  two reserved 16-bit zeros
//       10      4  offset of the pixel data: 54 + 4 x colour-table entries
//       14     40  info header (below)
//       54   4 x n colour table: blue, green, red, 0 for each colour
//      ...         pixel rows, bottom row of the picture first, each padded
//                  with zeros to a multiple of 4 bytes
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/output.h"

namespace {

// Bytes of one stored row: the width rounded up to a multiple of 4.
std::int64_t row_size(int width) {
  const std::int64_t rounded = width - width % 4;
  return rounded < width ? rounded + 4 : rounded;
}

// Colour-table entries for a bit count: 2^bits, none for 24-bit pictures.
std::int64_t colour_entries(int bit_count) {
  if (bit_count == 24) return 0;
  std::int64_t entries = 1;
  for (int k = 1; k <= bit_count && k <= 32; ++k) entries *= 2;
  return entries;
}

constexpr std::int64_t headers_size = 14 + 40;

std::int64_t pixel_data_offset(int bit_count) { return headers_size + 4 * colour_entries(bit_count); }

std::int64_t file_size(int width, int height, int bit_count) {
  return row_size(width) * height + pixel_data_offset(bit_count);
}

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

struct memory_release {
  void operator()(void* p) const { std::free(p); }
};

// Opens a file for writing as "wb" does, but keeps the blocks of a file that
// exists: truncating first would free them and allocate them again for the
// new bytes, which costs more than writing them (twice as much on ext4).
// The file gets its new length once it is written; see finish_file.
file_ptr open_for_overwrite(const char* file_name) {
  const int fd = ::open(file_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  file_ptr stream(::fdopen(fd, "wb"));
  if (!stream) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return stream;
}

// Gives a regular file the length written, so that nothing of its old
// contents remains; a file that was not written whole is left empty rather
// than holding new bytes in front of old ones.
bool finish_file(std::FILE* stream, std::size_t written, bool ok) {
  if (ok && std::fflush(stream) != 0) ok = false;
  const int error = errno;
  // What did not reach the file must not reach it at the close either.
  if (!ok) ::__fpurge(stream);
  struct stat status {};
  const int fd = ::fileno(stream);
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      ::ftruncate(fd, ok ? static_cast<off_t>(written) : 0) != 0 && ok) {
    return false;
  }
  errno = error;
  return ok;
}

void report_write_failure(const char* file_name, const char* reason) {
  std::fprintf(stderr, "vortrace: cannot write %s: %s\n", file_name, reason);
}

// The colours: the palette file's first 768 bytes, the built-in palette
// for whatever the file does not supply (with a warning).
std::array<unsigned char, palette_bytes> read_palette(const char* palette_name) {
  std::array<unsigned char, palette_bytes> colours = default_palette();
  errno = 0;
  const file_ptr file(std::fopen(palette_name, "rb"));
  if (!file) {
    std::fprintf(stderr, "vortrace: cannot read palette %s: %s; using the built-in colours\n",
                 palette_name, std::strerror(errno));
    return colours;
  }
  const std::size_t got = std::fread(colours.data(), 1, colours.size(), file.get());
  if (std::ferror(file.get())) {
    std::fprintf(stderr, "vortrace: cannot read palette %s: %s; using the built-in colours\n",
                 palette_name, std::strerror(errno));
    colours = default_palette();
  } else if (got < colours.size()) {
    std::fprintf(stderr,
                 "vortrace: palette %s holds %zu of %d bytes; the built-in colours stand in for "
                 "the rest\n",
                 palette_name, got, palette_bytes);
  }
  return colours;
}

}  // namespace

void put_u16(std::uint16_t value, std::FILE* stream) {
  std::fputc(value & 0xFF, stream);
  std::fputc(value >> 8, stream);
}

void put_u32(std::uint32_t value, std::FILE* stream) {
  for (int shift = 0; shift < 32; shift += 8) std::fputc((value >> shift) & 0xFF, stream);
}

int write_bmp_header(std::FILE* stream, int width, int height, int bit_count) {
  if (width <= 0 || height <= 0) return 9;
  if (stream == nullptr || std::ferror(stream)) return 2;

  // File header.  Sizes wider than 32 bits wrap, as the field does.
  std::fputs("BM", stream);
  put_u32(static_cast<std::uint32_t>(file_size(width, height, bit_count)), stream);  // bfSize
  put_u16(0, stream);                                                              // bfReserved1
  put_u16(0, stream);                                                              // bfReserved2
  put_u32(static_cast<std::uint32_t>(pixel_data_offset(bit_count)), stream);       // bfOffBits
  if (std::ferror(stream)) return 2;

  // Info header.
  put_u32(40, stream);                                          // biSize
  put_u32(static_cast<std::uint32_t>(width), stream);           // biWidth
  put_u32(static_cast<std::uint32_t>(height), stream);          // biHeight: positive, bottom-up
  put_u16(1, stream);                                           // biPlanes
  put_u16(static_cast<std::uint16_t>(bit_count), stream);       // biBitCount
  for (int k = 0; k < 6; ++k) put_u32(0, stream);  // compression, image size, x and y
                                                   // resolution, colours used, important
  return std::ferror(stream) ? 2 : 0;
}

bool write_bmp8(const unsigned char* image, int width, int height, const char* file_name,
                const char* palette_name) {
  if (width <= 0 || height <= 0 || file_size(width, height, 8) > INT32_MAX) {
    report_write_failure(file_name, "the picture size is out of range");
    return false;
  }
  const std::array<unsigned char, palette_bytes> colours = read_palette(palette_name);
  const std::int64_t stride = row_size(width);
  assert(stride >= width && stride - width < 4 && stride % 4 == 0);
  const auto total = static_cast<std::size_t>(file_size(width, height, 8));

  // A stream buffer that holds the whole file makes the file one write, at
  // the flush in finish_file.  It must outlive the stream.
  const std::unique_ptr<char, memory_release> buffer(static_cast<char*>(std::malloc(total)));
  if (!buffer) {
    report_write_failure(file_name, std::strerror(ENOMEM));
    return false;
  }
  errno = 0;
  file_ptr out = open_for_overwrite(file_name);
  if (!out) {
    report_write_failure(file_name, std::strerror(errno));
    return false;
  }
  std::setvbuf(out.get(), buffer.get(), _IOFBF, total);

  errno = 0;
  bool ok = write_bmp_header(out.get(), width, height, 8) == 0;
  for (int k = 0; ok && k < 256; ++k) {
    const unsigned char entry[4] = {colours[3 * k + 2], colours[3 * k + 1], colours[3 * k], 0};
    ok = std::fwrite(entry, 1, sizeof entry, out.get()) == sizeof entry;
  }
  // File row i holds image row height - 1 - i, then zeros up to the stride.
  const unsigned char padding[3] = {0, 0, 0};
  const auto pad = static_cast<std::size_t>(stride - width);
  for (int i = 0; ok && i < height; ++i) {
    const unsigned char* row = image + static_cast<std::int64_t>(height - 1 - i) * width;
    ok = std::fwrite(row, 1, static_cast<std::size_t>(width), out.get()) ==
             static_cast<std::size_t>(width) &&
         std::fwrite(padding, 1, pad, out.get()) == pad;
  }
  ok = finish_file(out.get(), total, ok);
  int error = ok ? 0 : errno;
  if (std::fclose(out.release()) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) report_write_failure(file_name, std::strerror(error != 0 ? error : EIO));
  return ok;
}
