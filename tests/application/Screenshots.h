#pragma once
// Screenshots of windows on the test display, compared with checked-in
// references by a tolerant comparison: the sizes must match, and only a small
// share of the pixels may differ by more than a little in any colour, so
// that anti-aliasing and font hinting do not matter but a missing card, a
// wrong colour or an empty page do.
//
// QUORVANE_UPDATE_REFERENCES=1 writes the shots as the new references.
// A failed comparison leaves the shot beside the test program.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace application_testing {

struct Comparison {
  bool same = false;
  std::string detail;
};

// The share of pixels that may differ, and by how much a channel may differ unnoticed.
inline constexpr double kDifferingShare = 0.02;
inline constexpr int kChannelTolerance = 48;

inline GdkPixbuf* shootWindow(GdkWindow* window) {
  int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
  return gdk_pixbuf_get_from_window(window, 0, 0, width, height);
}

// The widget drawn by GTK itself, independent of what the display shows.
inline GdkPixbuf* drawWidget(GtkWidget* widget) {
  int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  gtk_widget_draw(widget, cr);
  cairo_destroy(cr);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_surface(surface, 0, 0, width, height);
  cairo_surface_destroy(surface);
  return pixels;
}

inline Comparison compare(GdkPixbuf* shot, GdkPixbuf* reference) {
  int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  if (width != gdk_pixbuf_get_width(reference) || height != gdk_pixbuf_get_height(reference)) {
    return {false, "size " + std::to_string(width) + "x" + std::to_string(height) + " against " +
                       std::to_string(gdk_pixbuf_get_width(reference)) + "x" +
                       std::to_string(gdk_pixbuf_get_height(reference))};
  }
  long differing = 0;
  const int shotChannels = gdk_pixbuf_get_n_channels(shot), refChannels = gdk_pixbuf_get_n_channels(reference);
  const guchar* a = gdk_pixbuf_read_pixels(shot);
  const guchar* b = gdk_pixbuf_read_pixels(reference);
  const int aStride = gdk_pixbuf_get_rowstride(shot), bStride = gdk_pixbuf_get_rowstride(reference);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = a + y * aStride + x * shotChannels;
      const guchar* q = b + y * bStride + x * refChannels;
      for (int c = 0; c < 3; ++c) {
        if (std::abs(int(p[c]) - int(q[c])) > kChannelTolerance) {
          ++differing;
          break;
        }
      }
    }
  }
  double share = double(differing) / (double(width) * height);
  return {share <= kDifferingShare, std::to_string(differing) + " of " + std::to_string(width * height) +
                                        " pixels differ (" + std::to_string(share * 100) + " %)"};
}

// Whether some pixel of `shot` has the colour, within the channel tolerance:
// how a test sees that a page has drawn what it waits for.
inline bool showsColour(GdkPixbuf* shot, int red, int green, int blue) {
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (std::abs(p[0] - red) <= 8 && std::abs(p[1] - green) <= 8 && std::abs(p[2] - blue) <= 8) return true;
    }
  }
  return false;
}

// The test page's bar once native code has answered its bridge call.
inline bool showsAnsweredPage(GdkPixbuf* shot) { return showsColour(shot, 0x38, 0xA1, 0x69); }

// Compares `shot` with the reference `name`.png; writes it instead when asked to.
inline Comparison matchesReference(GdkPixbuf* shot, const std::string& name) {
  const std::string reference = std::string(QUORVANE_TEST_REFERENCES) + "/" + name + ".png";
  if (const char* update = std::getenv("QUORVANE_UPDATE_REFERENCES"); update && std::string(update) == "1") {
    gdk_pixbuf_save(shot, reference.c_str(), "png", nullptr, nullptr);
    return {true, "written"};
  }
  GError* error = nullptr;
  GdkPixbuf* expected = gdk_pixbuf_new_from_file(reference.c_str(), &error);
  if (!expected) {
    std::string message = error ? error->message : "cannot read";
    if (error) g_error_free(error);
    return {false, "no reference " + name + ".png: " + message};
  }
  auto result = compare(shot, expected);
  g_object_unref(expected);
  if (!result.same) gdk_pixbuf_save(shot, (name + ".actual.png").c_str(), "png", nullptr, nullptr);
  return result;
}

}  // namespace application_testing
