// BGRA to I420 with the integer BT.601 limited-range formulas:
//   Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16
//   U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128
//   V = ((112 R - 94 G - 18 B + 128) >> 8) + 128
// Chroma is taken from the top-left pixel of each 2x2 block (no averaging).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mirovex::capture {

// Converts a BGRA picture (row r starts at r * row_pitch; alpha ignored) into
// tightly packed I420 planes of W x H, where W and H are the width and height
// rounded down to even: Y has stride W, U and V stride W / 2. A height below
// 2 or a width below 2 writes nothing. The source must hold at least
// (H - 1) * row_pitch + W * 4 bytes and the planes W * H and (W / 2) * (H / 2)
// bytes; smaller buffers throw std::invalid_argument before anything is
// written. Allocates nothing.
void bgra_to_i420(std::span<const uint8_t> src, size_t row_pitch, uint32_t width, uint32_t height,
                  std::span<uint8_t> y, std::span<uint8_t> u, std::span<uint8_t> v);

}  // namespace mirovex::capture
