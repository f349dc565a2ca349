#pragma once
// Tolerant comparison of two PNG images, for screenshots kept beside
// checked-in references: font smoothing and colour rounding may move a few
// pixels a little, a changed layout moves many.
//
//   auto d = testing_support::compareImages(shot, reference);
//   EXPECT_TRUE(d.matches(0.02)) << d.why;
//
// Header-only on cairo, which every view test links through GTK.

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace testing_support {

struct ImageDifference {
  bool comparable = false;   // both images read and of one size
  double differingShare = 1;  // share of pixels with a channel off by more than the tolerance
  std::string why;            // what went wrong, for the failure message

  bool matches(double allowedShare) const { return comparable && differingShare <= allowedShare; }
};

namespace image_detail {
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// The PNG as 32-bit ARGB pixels; null when it cannot be read.
inline Surface readArgb(const std::filesystem::path& file) {
  Surface png(cairo_image_surface_create_from_png(file.c_str()));
  if (cairo_surface_status(png.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  const int width = cairo_image_surface_get_width(png.get());
  const int height = cairo_image_surface_get_height(png.get());
  Surface argb(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  cairo_t* cr = cairo_create(argb.get());
  cairo_set_source_surface(cr, png.get(), 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(argb.get());
  return argb;
}
}  // namespace image_detail

// `channelTolerance`: how far one colour channel may be off before its pixel counts as differing.
inline ImageDifference compareImages(const std::filesystem::path& actual, const std::filesystem::path& reference,
                                     int channelTolerance = 48) {
  ImageDifference result;
  auto a = image_detail::readArgb(actual);
  auto b = image_detail::readArgb(reference);
  if (!a || !b) {
    result.why = "cannot read " + (!a ? actual : reference).string();
    return result;
  }
  const int width = cairo_image_surface_get_width(a.get());
  const int height = cairo_image_surface_get_height(a.get());
  if (width != cairo_image_surface_get_width(b.get()) || height != cairo_image_surface_get_height(b.get())) {
    result.why = actual.string() + " is " + std::to_string(width) + "x" + std::to_string(height) + ", its reference " +
                 std::to_string(cairo_image_surface_get_width(b.get())) + "x" +
                 std::to_string(cairo_image_surface_get_height(b.get()));
    return result;
  }
  result.comparable = true;
  if (width == 0 || height == 0) {
    result.differingShare = 0;
    return result;
  }
  const int strideA = cairo_image_surface_get_stride(a.get());
  const int strideB = cairo_image_surface_get_stride(b.get());
  const unsigned char* dataA = cairo_image_surface_get_data(a.get());
  const unsigned char* dataB = cairo_image_surface_get_data(b.get());
  std::size_t differing = 0;
  for (int y = 0; y < height; ++y) {
    const auto* rowA = reinterpret_cast<const std::uint32_t*>(dataA + static_cast<std::size_t>(y) * strideA);
    const auto* rowB = reinterpret_cast<const std::uint32_t*>(dataB + static_cast<std::size_t>(y) * strideB);
    for (int x = 0; x < width; ++x) {
      int delta = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        const int ca = static_cast<int>((rowA[x] >> shift) & 0xff);
        const int cb = static_cast<int>((rowB[x] >> shift) & 0xff);
        delta = std::max(delta, std::abs(ca - cb));
      }
      if (delta > channelTolerance) ++differing;
    }
  }
  result.differingShare = static_cast<double>(differing) / (static_cast<double>(width) * height);
  result.why = actual.string() + " differs from " + reference.string() + " in " +
               std::to_string(result.differingShare * 100) + "% of its pixels";
  return result;
}

}  // namespace testing_support
