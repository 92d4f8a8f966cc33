// The BMP writer's parts, for output/bmp.cpp and its tests alone: the
// rest of the program writes frames through output/bmp.h.
#pragma once

#include <cstdint>
#include <cstdio>

#include "output/bmp.h"

// The colours of the palette file palette_name: its first 768 bytes, the
// built-in palette for whatever it does not supply.  A file that is
// missing, unreadable or short gives a warning on the standard error
// stream, each distinct one once per process.
palette read_palette(const char* palette_name);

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

// Encodes an image (width x height bytes, row-major, row 0 the top row,
// each byte a colour index) as an 8-bit BMP file with the given colours
// into file, which holds bmp8_file_size(width, height) bytes.  False, with
// errno saying why, when its headers could not be written into it.
bool encode_bmp8(const unsigned char* image, int width, int height, const palette& colours,
                 unsigned char* file);
