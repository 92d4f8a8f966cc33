// The 8-bit paletted BMP writer, and the palette files it reads.
//
// A palette file holds 256 red-green-blue byte triples, 768 bytes, colour k
// first at offset 3k; bytes past the 768th are ignored.
#pragma once

#include <array>
#include <cstddef>
#include <string>

inline constexpr int palette_bytes = 768;
using palette = std::array<unsigned char, palette_bytes>;

// The built-in palette, the colours of the Seismic.pal that the build writes:
// a diverging map from dark blue (0) through blue (64), white (128) and red
// (192) to dark red (255).  It supplies every colour that a palette file
// does not.
const palette& default_palette();

// Writes the built-in palette as the palette file file_name, replaced whole
// as a frame is (replace_file: a symbolic link under the name is replaced,
// its target left alone); false, with errno saying why, when the file
// could not be written whole.
bool write_palette_file(const char* file_name);

// The bytes of an 8-bit BMP file of width x height pixels, or 0 when a size
// is not positive or the file would not fit the format's 32-bit fields.
std::size_t bmp8_file_size(int width, int height);

// Where the pixel rows of an 8-bit BMP file begin, and the bytes of one
// stored row of width pixels (0 for a width that is not positive).
std::size_t bmp8_pixels_offset();
std::size_t bmp8_row_bytes(int width);

// Writes the 8-bit BMP file of width x height pixels whose pixel rows the
// caller has put into file (bmp8_file_size(width, height) bytes; the
// bottom row of the picture first, from bmp8_pixels_offset(), each
// bmp8_row_bytes(width) long and padded with zeros): puts the headers and
// the colour table of palette_name into the bytes before the rows, then
// writes it all as file_name, as write_bmp8 does.  A frame drawn straight
// into its file is written with no copy of its pixels.  With message given,
// the message of a file that cannot be written is put there, to be said
// later, instead of on the standard error stream.  width and height must
// be in range (bmp8_file_size).
bool write_bmp8_file(unsigned char* file, int width, int height, const char* file_name, const char* palette_name,
                     std::string* message = nullptr);

// Writes image as the 8-bit BMP file file_name, its colour table from the
// palette file palette_name (see read_palette).  The name holds the old
// file or the complete new one at every instant (see replace_file).
// Returns false, after a message that names the file and the reason on the
// standard error stream, when the file cannot be written.  The image and
// the names stay the caller's.
bool write_bmp8(const unsigned char* image, int width, int height, const char* file_name,
                const char* palette_name);
