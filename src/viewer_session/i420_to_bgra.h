// I420 to BGRA with the integer BT.601 limited-range equations, Y below 16
// read as 16:
//   L = max(Y, 16) * 298
//   R = (L + 409 (V - 128) - 4640) >> 8
//   G = (L - 208 (V - 128) - 100 U + 8160) >> 8
//   B = (L + 516 U - 70688) >> 8
// each clamped to 0..255; alpha is 255. Two horizontal neighbours share one U
// and V sample. SSE2 and AVX2 paths (AVX2 when the machine has it) give the
// same bytes as these equations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mirovex::viewer {

// Resizes `out` to width * height * 4 bytes (new bytes 255) and fills it row
// by row. Row r reads Y at r * y_stride and U, V at (r / 2) * stride; a row
// whose planes are too short for it stops the conversion, leaving the rows
// from there on as they were.
void i420_to_bgra(std::span<const uint8_t> y, std::span<const uint8_t> u, std::span<const uint8_t> v,
                  size_t y_stride, size_t u_stride, size_t v_stride, uint32_t width, uint32_t height,
                  std::vector<uint8_t>& out);

// The conversion's implementations; i420_to_bgra runs the best that the
// machine has. For tests and benchmarks.
enum class ConversionPath { scalar, sse2, avx2 };
// The paths this machine can run, scalar first.
std::vector<ConversionPath> available_conversion_paths();
// i420_to_bgra on the given path (one of available_conversion_paths()).
void i420_to_bgra_on(ConversionPath path, std::span<const uint8_t> y, std::span<const uint8_t> u,
                     std::span<const uint8_t> v, size_t y_stride, size_t u_stride, size_t v_stride, uint32_t width,
                     uint32_t height, std::vector<uint8_t>& out);

}  // namespace mirovex::viewer
