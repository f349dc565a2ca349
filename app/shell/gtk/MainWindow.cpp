/*
 * Builds the window as a GTK overlay, with the main web view at the bottom, then the embedded
 * page's layer, then the error layer, and keeps it in step with DesktopWeb and the monitors.
 * DesktopWeb reports through its `changed` callback, which runs showLayers() to swap the embedded
 * widget and update the layers. Window and display signals lead to fitToScreen(), which remembers
 * the monitor and size it last used so that repeated events cost little. Those callbacks hold a
 * plain pointer to the window object, so the destructor has to detach them before anything else
 * goes.
 */
#include "app/shell/gtk/MainWindow.h"

#include <gtk/gtk.h>

#include "platform/linux/WebKitWebLayer.h"

namespace {

void reloadPressed(GtkWidget*, gpointer data) {
  // First the error goes, then the main view reloads.
  if (auto web = static_cast<std::weak_ptr<DesktopWeb>*>(data)->lock()) web->reloadAfterError();
}

void backPressed(GtkWidget*, gpointer data) {
  if (auto web = static_cast<std::weak_ptr<DesktopWeb>*>(data)->lock()) web->closeFromBackButton();
}

// Runs when the closure of a button's handler is destroyed, so each button frees the weak pointer
// that was allocated for it.
void deleteWeak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<DesktopWeb>*>(data); }

GtkWidget* backgroundBox(GtkOrientation orientation, int spacing) {
  GtkWidget* box = gtk_box_new(orientation, spacing);
  gtk_style_context_add_class(gtk_widget_get_style_context(box), GTK_STYLE_CLASS_BACKGROUND);
  return box;
}

}  // namespace

MainWindow::MainWindow(GtkApplication* application, std::shared_ptr<DesktopWeb> web,
                       std::function<void(bool)> activeChanged)
    : web_(std::move(web)), activeChanged_(std::move(activeChanged)) {
  window_ = gtk_application_window_new(application);
  // Takes a reference of its own, so window_ stays a valid object through gtk_widget_destroy()
  // until the destructor's unref.
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), QuorVaneApp::kWindowTitle);
  // A window that can't be resized follows the size its content requests, which is how the request
  // made in fitToScreen() sets the window's size.
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(closeRequested), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(configured), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(activeNotified), this);
  // The display and the screen outlive this window, so the handler ids are kept for the destructor
  // to disconnect. One change of monitors may raise several of these signals; fitToScreen() stops
  // early when the size comes out the same.
  GdkDisplay* display = gtk_widget_get_display(window_);
  displaySignals_[0] = g_signal_connect(display, "monitor-added", G_CALLBACK(monitorAddedOrRemoved), this);
  displaySignals_[1] = g_signal_connect(display, "monitor-removed", G_CALLBACK(monitorAddedOrRemoved), this);
  displaySignals_[2] = g_signal_connect(gtk_widget_get_screen(window_), "monitors-changed", G_CALLBACK(monitorsChanged), this);

  content_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), content_);
  gtk_container_add(GTK_CONTAINER(content_), platform::WebKitWebLayer::widget(web_->view()));

  // The embedded page: the back bar, a divider, the page over the whole window.
  embeddedLayer_ = backgroundBox(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* back = gtk_button_new();
  GtkWidget* backLabel = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  gtk_box_pack_start(GTK_BOX(backLabel), gtk_image_new_from_icon_name("go-previous-symbolic", GTK_ICON_SIZE_BUTTON),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(backLabel), gtk_label_new(DesktopViewLayers::kBack), FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(back), backLabel);
  gtk_button_set_relief(GTK_BUTTON(back), GTK_RELIEF_NONE);
  gtk_widget_set_halign(back, GTK_ALIGN_START);
  gtk_container_set_border_width(GTK_CONTAINER(back), 10);
  g_signal_connect_data(back, "clicked", G_CALLBACK(backPressed), new std::weak_ptr<DesktopWeb>(web_), deleteWeak,
                        GConnectFlags(0));
  gtk_box_pack_start(GTK_BOX(embeddedLayer_), back, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(embeddedLayer_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
  embeddedHolder_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(embeddedLayer_), embeddedHolder_, TRUE, TRUE, 0);
  gtk_widget_set_no_show_all(embeddedLayer_, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(content_), embeddedLayer_);

  // The load error, centred over everything else.
  errorLayer_ = backgroundBox(GTK_ORIENTATION_VERTICAL, 8);
  gtk_container_set_border_width(GTK_CONTAINER(errorLayer_), 16);
  gtk_widget_set_halign(errorLayer_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(errorLayer_, GTK_ALIGN_CENTER);
  errorText_ = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(errorText_), TRUE);
  gtk_box_pack_start(GTK_BOX(errorLayer_), errorText_, FALSE, FALSE, 0);
  GtkWidget* reload = gtk_button_new_with_label(DesktopViewLayers::kReload);
  gtk_widget_set_halign(reload, GTK_ALIGN_CENTER);
  g_signal_connect_data(reload, "clicked", G_CALLBACK(reloadPressed), new std::weak_ptr<DesktopWeb>(web_), deleteWeak,
                        GConnectFlags(0));
  gtk_box_pack_start(GTK_BOX(errorLayer_), reload, FALSE, FALSE, 0);
  gtk_widget_set_no_show_all(errorLayer_, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(content_), errorLayer_);

  // Set only after all the layers exist, because showLayers() uses them.
  web_->changed = [this] { showLayers(); };
  fitToScreen();
  gtk_widget_show_all(content_);
  showLayers();
}

MainWindow::~MainWindow() {
  // The web host is shared and may outlive the window, so its callback, which captures `this`, is
  // removed first.
  web_->changed = nullptr;
  GdkDisplay* display = gtk_widget_get_display(window_);
  g_signal_handler_disconnect(display, displaySignals_[0]);
  g_signal_handler_disconnect(display, displaySignals_[1]);
  g_signal_handler_disconnect(gtk_widget_get_screen(window_), displaySignals_[2]);
  // Destroying the window can still emit signals such as a change of focus; without this they
  // would reach a half-destroyed object.
  g_signal_handlers_disconnect_by_data(window_, this);
  // Taken out before the destroy, which would otherwise pass down to a widget that the window only
  // borrows from the host.
  if (embeddedWidget_) gtk_container_remove(GTK_CONTAINER(embeddedHolder_), embeddedWidget_);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void MainWindow::present() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::fitToScreen() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = nullptr;
  // There is no GdkWindow until the widget is realized, as in the call from the constructor; then
  // the primary monitor serves, or the first one where none is primary. With no monitor at all the
  // size rule gets an empty work area.
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  // Stored before the early return below: moving between two monitors that give the same size must
  // still update it, or configured() would fit again on every event.
  monitor_ = monitor;
  std::optional<ScreenRect> workarea;
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    workarea = ScreenRect{double(area.x), double(area.y), double(area.width), double(area.height)};
  }
  ContentSize size = QuorVaneApp::mainContentSize(workarea);
  if (size == size_) return;
  size_ = size;
  gtk_widget_set_size_request(content_, size.width, size.height);
}

void MainWindow::showLayers() {
  platform::WebView* embedded = web_->embedded();
  // Compared by address, so the widget is moved only when another view becomes current and not on
  // each change that DesktopWeb reports.
  if (embedded != embeddedShown_) {
    // The host keeps every view alive; the window only shows the current one.
    if (embeddedWidget_) gtk_container_remove(GTK_CONTAINER(embeddedHolder_), embeddedWidget_);
    embeddedWidget_ = nullptr;
    embeddedShown_ = embedded;
    if (embedded) {
      embeddedWidget_ = platform::WebKitWebLayer::widget(*embedded);
      gtk_box_pack_start(GTK_BOX(embeddedHolder_), embeddedWidget_, TRUE, TRUE, 0);
      gtk_widget_show(embeddedWidget_);
    }
  }
  auto layers = DesktopViewLayers::of(embedded != nullptr, web_->visible(), web_->error());
  gtk_widget_set_visible(embeddedLayer_, layers.embedded);
  if (layers.embedded) gtk_widget_show_all(embeddedLayer_);
  if (layers.error) {
    gtk_label_set_text(GTK_LABEL(errorText_), web_->error().c_str());
    gtk_widget_show_all(errorLayer_);
  } else {
    gtk_widget_hide(errorLayer_);
  }
}

int MainWindow::closeRequested(GtkWidget* widget, void*, void*) {
  gtk_widget_hide(widget);
  // TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;
}

// Configure events come for moves and resizes alike, so the size is worked out again only when the
// monitor differs. The resize that follows raises another event, but by then monitor_ matches and
// the chain ends. FALSE lets GTK handle the event as well.
int MainWindow::configured(GtkWidget*, void*, void* data) {
  auto* self = static_cast<MainWindow*>(data);
  GdkWindow* gdk = gtk_widget_get_window(self->window_);
  if (gdk && gdk_display_get_monitor_at_window(gtk_widget_get_display(self->window_), gdk) != self->monitor_) {
    self->fitToScreen();
  }
  return FALSE;
}

void MainWindow::monitorsChanged(void*, void* data) {
  auto* self = static_cast<MainWindow*>(data);
  // The old pointer may belong to a monitor that was just removed; fitToScreen() stores a current
  // one.
  self->monitor_ = nullptr;
  self->fitToScreen();
}

// These signals pass the monitor as an extra argument, so they need a handler of their own shape.
void MainWindow::monitorAddedOrRemoved(void*, void*, void* data) { monitorsChanged(nullptr, data); }

void MainWindow::activeNotified(GtkWidget* widget, void*, void* data) {
  auto* self = static_cast<MainWindow*>(data);
  if (self->activeChanged_) self->activeChanged_(gtk_window_is_active(GTK_WINDOW(widget)));
}
