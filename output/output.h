// Frame output: drawing the particles into an 8-bit frame image and writing
// it as an uncompressed 8-bit paletted BMP file.
//
// A frame image is width x height bytes, row-major, row 0 the top row of the
// picture; each byte is a colour index (background_colour, particle_colour).
// A palette file holds 256 red-green-blue byte triples, 768 bytes, colour k
// first at offset 3k; bytes past the 768th are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

inline constexpr unsigned char background_colour = 120;
inline constexpr unsigned char particle_colour = 50;
inline constexpr int palette_bytes = 768;

// The built-in palette, the colours of the Seismic.pal that the build writes:
// a diverging map from dark blue (0) through blue (64), white (128) and red
// (192) to dark red (255).  It supplies every colour that a palette file
// does not.
const std::array<unsigned char, palette_bytes>& default_palette();

// Writes the built-in palette as the palette file file_name; false, with
// errno saying why, when the file could not be written whole.
bool write_palette_file(const char* file_name);

// Write one little-endian integer to stream, a byte at a time; the results
// of the writes show only in the stream's error indicator.
void put_u16(std::uint16_t value, std::FILE* stream);
void put_u32(std::uint32_t value, std::FILE* stream);

// Writes the 14-byte file header and the 40-byte info header of a BMP file
// with bottom-up rows of width pixels of bit_count bits.  Returns
//   0  both headers written and the stream's error indicator clear,
//   2  the stream is null or its error indicator is set (before writing,
//      after the file header, or after the info header),
//   9  width or height is 0 or negative; nothing is written.
int write_bmp_header(std::FILE* stream, int width, int height, int bit_count);

// Writes image as the 8-bit BMP file file_name, its colour table from the
// palette file palette_name.  The file is written with one write.  A
// palette file that is missing, unreadable or short gives a warning on the
// standard error stream, and the built-in palette supplies the colours it
// lacks.  Returns false, after a message that names the file and the
// reason on the standard error stream, when the file cannot be written
// whole.  The image and the names stay the caller's.
bool write_bmp8(const unsigned char* image, int width, int height, const char* file_name,
                const char* palette_name);

// The byte of an nx x ny frame image on which a particle at (x, y) is drawn:
// column trunc(1.2 nx x) - nx/10, row trunc(1.2 ny (y + 0.25)) - ny/10, or
// -1 when that lies outside the picture or a coordinate is not a number.
std::int64_t pixel_of(float x, float y, int nx, int ny);

// Draws particles 0 .. np-1 at (x[i], y[i]) into an nx x ny frame image
// and writes it with write_bmp8, then prints "filename=<file_name>" on the
// standard error stream.  x and y are device arrays when use_gpu > 0 (they
// are copied to the host first), host arrays otherwise; they are not
// changed.  Particles outside the picture are not drawn.  Returns false,
// after a message, when the frame was not written whole.
bool plot_particles(int use_gpu, int np, const float* x, const float* y, int nx, int ny,
                    const char* file_name, const char* palette_name);

// A frame allocates about 1 MiB (the image, the file's buffer and, in
// device mode, the host copies of the positions) and frees it before it
// returns.  This asks the C library to keep freed memory of that size for
// the next frame instead of handing it back to the system and faulting it
// in again, a hundred page faults a frame.  It affects the whole process;
// programs that write frames call it once at their start.
void keep_frame_memory();
