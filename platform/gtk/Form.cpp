// Windows and the placement of their controls on GTK.
#include <gtk/gtk.h>

#include "platform/Application.h"
#include "platform/gtk/Native.h"

namespace platform {

// ---- TControl -----------------------------------------------------------------------------

TControl::TControl(TComponent* owner) : TComponent(owner) {}

TControl::~TControl() = default;

void TControl::SetNative(std::unique_ptr<Native> native) { native_ = std::move(native); }

void TControl::SetVisible(bool visible) {
  visible_ = visible;
  if (native_) gtk_widget_set_visible(native_->widget, visible);
}

// ---- TCustomForm --------------------------------------------------------------------------

namespace {

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* form = static_cast<TCustomForm*>(data);
  // Closing the main window ends the process, also while a modal dialog is open (the event loop
  // hands the close here past GTK's grab). A close of any other window is ignored.
  if (Application && Application->MainForm() == form) Application->Terminate();
  return TRUE;
}

}  // namespace

TCustomForm::TCustomForm(TComponent* owner)
    : TComponent(owner), native_(std::make_unique<Native>()) {
  native_->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(native_->window);
  native_->overlay = gtk_overlay_new();
  // The overlay needs a main child to size itself; an empty box takes the client area.
  gtk_container_add(GTK_CONTAINER(native_->overlay), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_container_add(GTK_CONTAINER(native_->window), native_->overlay);
  gtk_widget_show_all(native_->overlay);
  g_signal_connect(native_->window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
}

TCustomForm::~TCustomForm() {
  g_signal_handlers_disconnect_by_data(native_->window, this);
  // Controls first, while their window still exists; then the window leaves the screen at once.
  while (!controls_.empty()) {
    delete controls_.back();
    controls_.pop_back();
  }
  gtk_widget_destroy(GTK_WIDGET(native_->window));
  g_object_unref(native_->window);
}

void TCustomForm::ApplyLoadedProperties() {
  GtkWindow* window = native_->window;
  gtk_window_set_title(window, ToUtf8(caption_).c_str());
  gtk_window_set_decorated(window, borderStyle_ != TFmxFormBorderStyle::None);
  gtk_window_set_resizable(window, borderStyle_ == TFmxFormBorderStyle::Sizeable);
  Resize(width_, height_);
  GdkRGBA fill{((fillColor_ >> 16) & 0xFF) / 255.0, ((fillColor_ >> 8) & 0xFF) / 255.0,
               (fillColor_ & 0xFF) / 255.0, ((fillColor_ >> 24) & 0xFF) / 255.0};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_override_background_color(GTK_WIDGET(window), GTK_STATE_FLAG_NORMAL, &fill);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void TCustomForm::AttachToNative(TControl* control) {
  Native* form = native_.get();
  GtkWidget* widget = control->NativeControl()->widget;
  switch (control->Align()) {
    case TAlignLayout::Client:
      gtk_widget_set_halign(widget, GTK_ALIGN_FILL);
      gtk_widget_set_valign(widget, GTK_ALIGN_FILL);
      break;
    case TAlignLayout::Center:
      gtk_widget_set_halign(widget, GTK_ALIGN_CENTER);
      gtk_widget_set_valign(widget, GTK_ALIGN_CENTER);
      gtk_widget_set_size_request(widget, static_cast<int>(control->Width()),
                                  static_cast<int>(control->Height()));
      break;
    case TAlignLayout::None:
      gtk_widget_set_halign(widget, GTK_ALIGN_START);
      gtk_widget_set_valign(widget, GTK_ALIGN_START);
      gtk_widget_set_margin_start(widget, static_cast<int>(control->X()));
      gtk_widget_set_margin_top(widget, static_cast<int>(control->Y()));
      gtk_widget_set_size_request(widget, static_cast<int>(control->Width()),
                                  static_cast<int>(control->Height()));
      break;
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(form->overlay), widget);
  gtk_widget_set_visible(widget, control->Visible());
}

// The size is the one GTK gives the window; the title bar and frame of a window manager come on
// top of it. A window that the user cannot resize is held at exactly that size.
void TCustomForm::Resize(int width, int height) {
  width_ = clientWidth_ = width;
  height_ = clientHeight_ = height;
  if (borderStyle_ != TFmxFormBorderStyle::Sizeable) {
    gtk_widget_set_size_request(GTK_WIDGET(native_->window), width_, height_);
  }
  gtk_window_set_default_size(native_->window, width_, height_);
  gtk_window_resize(native_->window, width_, height_);
}

void TCustomForm::SetWidth(int width) { Resize(width, height_); }

void TCustomForm::SetHeight(int height) { Resize(width_, height); }

void TCustomForm::SetFormStyle(TFormStyle style) {
  formStyle_ = style;
  gtk_window_set_keep_above(native_->window, style == TFormStyle::StayOnTop);
}

void TCustomForm::SetVisible(bool visible) {
  visible_ = visible;
  if (!visible) {
    gtk_widget_hide(GTK_WIDGET(native_->window));
    return;
  }
  if (!shownBefore_ && position_ == TFormPosition::ScreenCenter) {
    // Centred once, the first time, with the size that the window has now.
    gtk_window_set_position(native_->window, GTK_WIN_POS_CENTER);
  }
  shownBefore_ = true;
  gtk_window_present(native_->window);
}

}  // namespace platform
