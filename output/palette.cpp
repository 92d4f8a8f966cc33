/*
 * Interpolates 256 colours between five anchors at compile time into one constant table, which
 * callers read by reference and the palette file receives byte for byte.
 */
#include <cstdio>

#include "output/bmp.h"
#include "common/file.h"

namespace {

struct anchor {
  int index;
  int red, green, blue;
};

// Piecewise linear between these colours, rounded to the nearest byte.
constexpr anchor anchors[] = {
    {0, 0, 0, 77},         // dark blue
    {64, 0, 0, 255},       // blue
    {128, 255, 255, 255},  // white
    {192, 255, 0, 0},      // red
    {255, 128, 0, 0},      // dark red
};

// Adding half the divisor rounds to nearest, as no term is negative for k0 <= k <= k1: blue at k =
// 1 is (77 * 63 + 255 * 1 + 32) / 64 = 80, where plain division gives 79.
constexpr int mix(int a, int b, int k, int k0, int k1) {
  return (a * (k1 - k) + b * (k - k0) + (k1 - k0) / 2) / (k1 - k0);
}

constexpr std::array<unsigned char, palette_bytes> make_palette() {
  std::array<unsigned char, palette_bytes> table{};
  for (int k = 0; k < 256; ++k) {
    // k = 64 still takes s = 0 and mixes to exactly its anchor's colour; the last anchor, 255,
    // keeps s + 1 inside the array.
    int s = 0;
    while (anchors[s + 1].index < k) ++s;
    const anchor& a = anchors[s];
    const anchor& b = anchors[s + 1];
    table[3 * k + 0] = static_cast<unsigned char>(mix(a.red, b.red, k, a.index, b.index));
    table[3 * k + 1] = static_cast<unsigned char>(mix(a.green, b.green, k, a.index, b.index));
    table[3 * k + 2] = static_cast<unsigned char>(mix(a.blue, b.blue, k, a.index, b.index));
  }
  return table;
}

constexpr palette builtin = make_palette();

}  // namespace

const palette& default_palette() { return builtin; }

bool write_palette_file(const char* file_name) {
  return vortrace::replace_file(file_name, builtin.data(), builtin.size());
}
