// The plain controls on GTK: each draws itself in a drawing area, the label is a GtkLabel.
#include "platform/Controls.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/Exceptions.h"
#include "platform/Layout.h"
#include "platform/gtk/Native.h"

namespace platform {

namespace {

void SetSourceArgb(cairo_t* cr, std::uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                        (argb & 0xFF) / 255.0, ((argb >> 24) & 0xFF) / 255.0);
}

gboolean DrawRectangle(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto* rectangle = static_cast<const TRectangle*>(data);
  const double w = gtk_widget_get_allocated_width(widget);
  const double h = gtk_widget_get_allocated_height(widget);
  SetSourceArgb(cr, rectangle->FillColor());
  cairo_paint(cr);
  // The outline lies inside the bounds: inset by half its thickness.
  const double t = rectangle->StrokeThickness();
  if (t > 0) {
    SetSourceArgb(cr, rectangle->StrokeColor());
    cairo_set_line_width(cr, t);
    cairo_rectangle(cr, t / 2, t / 2, w - t, h - t);
    cairo_stroke(cr);
  }
  return FALSE;
}

GdkPixbuf* LoadPixbuf(const std::string& resource) {
  const std::string bytes = LoadResource(resource);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                              &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    pixbuf = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  if (error) g_error_free(error);
  return pixbuf;
}

gboolean DrawImage(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto* image = static_cast<const TImage*>(data);
  const auto& items = image->MultiResBitmap();
  if (items.empty()) return FALSE;
  // The item made for this screen's scale, else the nearest one.
  const int scale = gtk_widget_get_scale_factor(widget);
  const auto best = std::min_element(items.begin(), items.end(), [scale](auto& a, auto& b) {
    return std::fabs(a.scale - scale) < std::fabs(b.scale - scale);
  });
  // Each picture is decoded once and kept with the control.
  auto* pixbuf =
      static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(widget), best->resource.c_str()));
  if (!pixbuf) {
    try {
      pixbuf = LoadPixbuf(best->resource);
    } catch (const std::exception&) {
      return FALSE;  // a picture the program does not carry draws nothing
    }
    if (!pixbuf) return FALSE;
    g_object_set_data_full(G_OBJECT(widget), best->resource.c_str(), pixbuf, g_object_unref);
  }
  // Every item measures the same in logical units: the scale-1 size.
  const double logicalW = gdk_pixbuf_get_width(pixbuf) / best->scale;
  const double logicalH = gdk_pixbuf_get_height(pixbuf) / best->scale;
  const double boxW = gtk_widget_get_allocated_width(widget);
  const double boxH = gtk_widget_get_allocated_height(widget);
  const double fit = std::min(boxW / logicalW, boxH / logicalH);
  const double drawW = logicalW * fit, drawH = logicalH * fit;
  cairo_save(cr);
  cairo_translate(cr, (boxW - drawW) / 2, (boxH - drawH) / 2);
  cairo_scale(cr, drawW / gdk_pixbuf_get_width(pixbuf), drawH / gdk_pixbuf_get_height(pixbuf));
  gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void ShowLayoutText(GtkWidget* widget, gpointer data) {
  gtk_label_set_text(GTK_LABEL(widget), ToUtf8(static_cast<TLabel*>(data)->Text()).c_str());
}

}  // namespace

TRectangle::TRectangle(TComponent* owner) : TControl(owner) {
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(DrawRectangle), this);
  SetNative(std::make_unique<Native>(area));
}

TImage::TImage(TComponent* owner) : TControl(owner) {
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(DrawImage), this);
  SetNative(std::make_unique<Native>(area));
}

TLabel::TLabel(TComponent* owner) : TControl(owner) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // The text comes from the layout after construction; the label takes it when it is realized.
  g_signal_connect(label, "realize", G_CALLBACK(ShowLayoutText), this);
  SetNative(std::make_unique<Native>(label));
}

}  // namespace platform
