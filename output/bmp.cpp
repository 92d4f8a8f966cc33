// The 8-bit paletted BMP writer.
//
// File layout, all fields little-endian:
//   offset  width  field
//        0      2  "BM"
//        2      4  file size
//        6      4  two reserved 16-bit zeros
//       10      4  offset of the pixel data: 54 + 4 x colour-table entries
//       14     40  info header (write_bmp_header)
//       54   4 x n colour table: blue, green, red, 0 for each colour
//      ...         pixel rows, bottom row of the picture first, each padded
//                  with zeros to a multiple of 4 bytes
#include "output/bmp.h"
#include "output/bmp_detail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/file.h"
#include "trace/trace.h"

namespace trace = vortrace::trace;

namespace {

// Bytes of one stored row of width pixels of bit_count bits: the bits
// rounded up to a whole number of 32-bit words.
std::int64_t row_size(int width, int bit_count) {
  return (static_cast<std::int64_t>(width) * bit_count + 31) / 32 * 4;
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
  return row_size(width, bit_count) * height + pixel_data_offset(bit_count);
}

// Prints a warning the first time this process meets it.
void warn_once(const std::string& warning) {
  static std::mutex mutex;
  static std::set<std::string> said;
  const std::lock_guard lock(mutex);
  if (said.insert(warning).second) std::fprintf(stderr, "%s\n", warning.c_str());
}

}  // namespace

palette read_palette(const char* palette_name) {
  palette colours = default_palette();
  const std::string name = palette_name;
  const auto cannot_read = [&](const char* reason) {
    warn_once("vortrace: cannot read palette " + name + ": " + reason + "; using the built-in colours");
    return default_palette();
  };
  // Without blocking: a FIFO or a device under the name must not hold the
  // run up; only a regular file is read.
  const int fd = ::open(palette_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return cannot_read(std::strerror(errno));
  const struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close_at_end{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return cannot_read(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return cannot_read("not a regular file");
  std::size_t got = 0;  // the bytes past it keep the built-in colours
  while (got < colours.size()) {
    const ssize_t n = ::read(fd, colours.data() + got, colours.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < colours.size()) {
    warn_once("vortrace: palette " + name + " holds " + std::to_string(got) + " of " +
              std::to_string(palette_bytes) + " bytes; the built-in colours stand in for the rest");
  }
  return colours;
}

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

std::size_t bmp8_file_size(int width, int height) {
  if (width <= 0 || height <= 0 || file_size(width, height, 8) > INT32_MAX) return 0;
  return static_cast<std::size_t>(file_size(width, height, 8));
}

namespace {

// The headers and the colour table, the bytes before the pixel rows of an
// 8-bit BMP file of width x height pixels; false, with errno saying why,
// when the headers could not be written.
bool put_headers_and_colours(int width, int height, const palette& colours, unsigned char* file) {
  assert(bmp8_file_size(width, height) > 0);
  // The headers, through the header writer, into the first bytes.
  std::FILE* headers = ::fmemopen(file, static_cast<std::size_t>(headers_size), "wb");
  if (headers == nullptr) return false;
  const int status = write_bmp_header(headers, width, height, 8);
  if (std::fclose(headers) != 0 || status != 0) {
    if (errno == 0) errno = EIO;
    return false;
  }

  // The colour table: blue, green, red, 0 for each colour.
  unsigned char* entry = file + headers_size;
  for (int k = 0; k < 256; ++k, entry += 4) {
    entry[0] = colours[3 * k + 2];
    entry[1] = colours[3 * k + 1];
    entry[2] = colours[3 * k];
    entry[3] = 0;
  }
  return true;
}

// Puts the headers and the colours of palette_name into the front of a
// file whose pixel rows are in place, then writes it as file_name.
bool write_with_colours(unsigned char* file, std::size_t size, int width, int height, const char* file_name,
                        const char* palette_name, const unsigned char* image, std::string* message = nullptr) {
  const auto report = [&](int error) {
    const std::string line = std::string("vortrace: cannot write ") + file_name + ": " + std::strerror(error) + "\n";
    if (message != nullptr) {
      *message = line;
    } else {
      std::fputs(line.c_str(), stderr);
    }
    return false;
  };
  palette colours;
  {
    const trace::span span("palette");
    colours = read_palette(palette_name);
  }
  {
    const trace::span span("encode");
    errno = 0;
    const bool encoded = image != nullptr ? encode_bmp8(image, width, height, colours, file)
                                          : put_headers_and_colours(width, height, colours, file);
    if (!encoded) return report(errno != 0 ? errno : EIO);
  }
  const trace::span span("file");
  if (!vortrace::replace_file(file_name, file, size)) return report(errno != 0 ? errno : EIO);
  return true;
}

bool size_in_range(int width, int height, const char* file_name) {
  if (bmp8_file_size(width, height) > 0) return true;
  std::fprintf(stderr, "vortrace: cannot write %s: the picture size is out of range\n", file_name);
  return false;
}

}  // namespace

std::size_t bmp8_pixels_offset() { return static_cast<std::size_t>(pixel_data_offset(8)); }

std::size_t bmp8_row_bytes(int width) { return width > 0 ? static_cast<std::size_t>(row_size(width, 8)) : 0; }

bool encode_bmp8(const unsigned char* image, int width, int height, const palette& colours,
                 unsigned char* file) {
  if (!put_headers_and_colours(width, height, colours, file)) return false;

  // File row i holds image row height - 1 - i, then zeros up to the stride.
  const std::int64_t stride = row_size(width, 8);
  const auto pad = static_cast<std::size_t>(stride - width);
  unsigned char* row = file + pixel_data_offset(8);
  for (int i = 0; i < height; ++i, row += stride) {
    std::memcpy(row, image + static_cast<std::int64_t>(height - 1 - i) * width,
                static_cast<std::size_t>(width));
    std::memset(row + width, 0, pad);
  }
  assert(row == file + bmp8_file_size(width, height));
  return true;
}

bool write_bmp8(const unsigned char* image, int width, int height, const char* file_name,
                const char* palette_name) {
  if (!size_in_range(width, height, file_name)) return false;
  const std::size_t total = bmp8_file_size(width, height);
  const std::unique_ptr<unsigned char[]> file(new (std::nothrow) unsigned char[total]);
  if (!file) {
    std::fprintf(stderr, "vortrace: cannot write %s: %s\n", file_name, std::strerror(ENOMEM));
    return false;
  }
  return write_with_colours(file.get(), total, width, height, file_name, palette_name, image);
}

bool write_bmp8_file(unsigned char* file, int width, int height, const char* file_name, const char* palette_name,
                     std::string* message) {
  if (!size_in_range(width, height, file_name)) return false;
  return write_with_colours(file, bmp8_file_size(width, height), width, height, file_name, palette_name, nullptr,
                            message);
}
