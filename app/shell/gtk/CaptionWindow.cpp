/*
 * Builds and drives a GTK 3 window that shows caption rows as a column of cards and keeps the end
 * in view while `follow_` allows it. The first `show` builds the widgets, registers with the model
 * and fills the cards; later model notifications run `update`, which matches rows to cards by
 * position and lets `apply` set what differs. A change in content height alters the scroll
 * adjustment, which queues one idle step that may scroll. Signal handlers hold a raw `this`, so
 * the destructor takes down the idle step and the window. The frame is saved before hiding or
 * destroying.
 */
#include "app/shell/gtk/CaptionWindow.h"

#include <gtk/gtk.h>

#include "platform/Json.h"

namespace {

// Explicit light colours: the panel stays light under a dark theme.
constexpr const char* kStyle = R"css(
#caption-panel, #caption-panel box, #caption-panel scrolledwindow, #caption-panel viewport,
#caption-panel scrollbar, #caption-panel scrollbar trough {
  background-color: #FFFFFF; color: #000000;
}
#caption-panel .caption-card { border-radius: 15px; }
#caption-panel .caption-card.local { background-color: rgb(233, 238, 246); }
#caption-panel .caption-card.peer { background-color: rgb(247, 247, 245); }
#caption-panel .caption-side { color: rgb(31, 78, 153); font-size: 11px; font-weight: 600; }
#caption-panel .caption-source { color: rgba(0, 0, 0, 0.55); font-size: 13px; font-weight: 400; }
#caption-panel .caption-translation { color: #000000; font-size: 17px; font-weight: 500; }
#caption-panel .caption-placeholder { color: rgba(0, 0, 0, 0.55); font-size: 13px; }
#caption-panel .caption-return { color: rgb(31, 78, 153); background: none; border: none; box-shadow: none; }
)css";

// Room the placeholder needs for its icon above the text.
constexpr int kPlaceholderWithIcon = 8 + 28 + 6 + 20 + 8;

GtkWidget* captionLabel(const char* styleClass) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_widget_set_halign(label, GTK_ALIGN_FILL);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), styleClass);
  return label;
}

// The provider is added to the whole screen, so one copy serves the process; the selectors start
// at `#caption-panel` and leave other windows alone.
void installStyle() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Falls back to the first monitor where none is marked primary, and gives nothing without a
// display or monitor. The work area leaves out desktop panels and docks.
std::optional<ScreenRect> primaryWorkarea() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return ScreenRect{double(area.x), double(area.y), double(area.width), double(area.height)};
}

}  // namespace

// The constructor is private, which rules out make_shared; the shared pointer is needed because
// `build` and `appeared` call weak_from_this.
std::shared_ptr<CaptionWindow> CaptionWindow::make(std::weak_ptr<DesktopModel> model,
                                                   std::shared_ptr<platform::Defaults> defaults) {
  return std::shared_ptr<CaptionWindow>(new CaptionWindow(std::move(model), std::move(defaults)));
}

// The order matters: updates stop first, then the idle step that holds a raw `this` is cancelled,
// and the frame is read while the window still exists. The gesture reference is the panel's own
// and is dropped separately.
CaptionWindow::~CaptionWindow() {
  if (auto model = model_.lock(); model && observer_) model->unobserve(observer_);
  if (followStep_) g_source_remove(followStep_);
  if (window_) {
    saveFrame();
    gtk_widget_destroy(window_);
  }
  if (drag_) g_object_unref(drag_);
}

GtkAdjustment* CaptionWindow::adjustment() const {
  return scroller_ ? gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_)) : nullptr;
}

std::vector<GtkWidget*> CaptionWindow::cards() const {
  std::vector<GtkWidget*> boxes;
  for (const auto& card : cards_) boxes.push_back(card.box);
  return boxes;
}

// Place and contents are set before the window is mapped, so it opens where it belongs.
// `showFollowState` comes after show_all because the return button is exempt from it.
void CaptionWindow::show() {
  auto model = model_.lock();
  if (!model) return;
  if (!window_) {
    build(*model);
    placeFirstTime();
    update();
    gtk_widget_show_all(window_);
    showFollowState();
    return;
  }
  // Brought to the front without taking the focus from the window in use.
  gtk_widget_show(window_);
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
}

// Saves first, since `saveFrame` ignores a window that is already hidden.
void CaptionWindow::orderOut() {
  if (!window_ || !gtk_widget_get_visible(window_)) return;
  saveFrame();
  gtk_widget_hide(window_);
}

// Runs once, from the first `show`. The object must already be owned by a shared pointer, or the
// observer's weak pointer would be empty and no update would arrive.
void CaptionWindow::build(DesktopModel& model) {
  installStyle();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, "caption-panel");
  gtk_window_set_title(GTK_WINDOW(window_), CaptionTranscript::kTitle);
  gtk_window_set_role(GTK_WINDOW(window_), "caption-panel");
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_window_stick(GTK_WINDOW(window_));
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), CaptionTranscript::kWidth, CaptionTranscript::kHeight);
  GdkGeometry geometry{};
  geometry.min_width = CaptionTranscript::kMinimumWidth;
  geometry.min_height = CaptionTranscript::kMinimumHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(closeRequested), this);
  g_signal_connect(window_, "map", G_CALLBACK(appeared), this);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), column);

  GtkWidget* layers = gtk_overlay_new();
  gtk_widget_set_vexpand(layers, TRUE);
  gtk_box_pack_start(GTK_BOX(column), layers, TRUE, TRUE, 0);

  scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
  // Without horizontal scrolling the labels are held to the window's width and wrap.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
  gtk_container_add(GTK_CONTAINER(layers), scroller_);
  list_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 22);
  gtk_style_context_add_class(gtk_widget_get_style_context(list_), "caption-list");
  gtk_container_set_border_width(GTK_CONTAINER(list_), 22);
  gtk_container_add(GTK_CONTAINER(scroller_), list_);
  g_signal_connect(scroller_, "scroll-event", G_CALLBACK(scrolled), this);
  // "changed" reports new bounds or page size, not a new value, so scrolling in response does not
  // trigger it again.
  g_signal_connect(adjustment(), "changed", G_CALLBACK(contentChanged), this);
  g_signal_connect(scroller_, "size-allocate", G_CALLBACK(placeholderSized), this);

  // Drags that select text count too, so the gesture only watches.
  drag_ = gtk_gesture_drag_new(scroller_);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drag_), GTK_PHASE_CAPTURE);
  g_signal_connect(drag_, "drag-update", G_CALLBACK(dragged), this);

  placeholder_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_widget_set_halign(placeholder_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(placeholder_, GTK_ALIGN_CENTER);
  gtk_container_set_border_width(GTK_CONTAINER(placeholder_), 8);
  placeholderIcon_ = gtk_image_new_from_icon_name("user-available-symbolic", GTK_ICON_SIZE_DND);
  placeholderText_ = gtk_label_new(nullptr);
  gtk_style_context_add_class(gtk_widget_get_style_context(placeholderText_), "caption-placeholder");
  gtk_box_pack_start(GTK_BOX(placeholder_), placeholderIcon_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(placeholder_), placeholderText_, FALSE, FALSE, 0);
  gtk_widget_show(placeholderIcon_);
  gtk_widget_show(placeholderText_);
  // Keeps show_all from overriding the visibility that `update` chose. It also stops show_all from
  // reaching the children, hence the two explicit shows above.
  gtk_widget_set_no_show_all(placeholder_, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(layers), placeholder_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(layers), placeholder_, TRUE);

  returnButton_ = gtk_button_new_with_label(CaptionTranscript::kBackToLatest);
  gtk_button_set_relief(GTK_BUTTON(returnButton_), GTK_RELIEF_NONE);
  gtk_style_context_add_class(gtk_widget_get_style_context(returnButton_), "caption-return");
  gtk_widget_set_halign(returnButton_, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_bottom(returnButton_, 12);
  gtk_widget_set_no_show_all(returnButton_, TRUE);
  g_signal_connect(returnButton_, "clicked", G_CALLBACK(returnPressed), this);
  gtk_box_pack_start(GTK_BOX(column), returnButton_, FALSE, FALSE, 0);

  observer_ = model.observe([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->update();
  });
}

// A saved frame counts only as a whole: four integers, with at least the minimum size. One missing
// or fractional value, or a width under the minimum, leads to the default size at an origin
// computed from the work area; without a monitor, no position is requested.
void CaptionWindow::placeFirstTime() {
  if (auto saved = defaults_ ? defaults_->get(CaptionTranscript::kFrameKey) : std::nullopt;
      saved && saved->is_object()) {
    auto number = [&](const char* key) -> std::optional<int> {
      auto it = saved->find(key);
      if (it == saved->end() || !it->is_number_integer()) return std::nullopt;
      return it->get<int>();
    };
    auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
    if (x && y && width && height && *width >= CaptionTranscript::kMinimumWidth &&
        *height >= CaptionTranscript::kMinimumHeight) {
      gtk_window_resize(GTK_WINDOW(window_), *width, *height);
      gtk_window_move(GTK_WINDOW(window_), *x, *y);
      return;
    }
  }
  if (auto area = primaryWorkarea()) {
    auto [x, y] = CaptionTranscript::initialOrigin(*area, CaptionTranscript::kHeight);
    gtk_window_move(GTK_WINDOW(window_), x, y);
  }
}

// A hidden window is skipped, which leaves the frame stored by `orderOut` in place. Position and
// size are read with the counterparts of the move and resize calls that restore them.
void CaptionWindow::saveFrame() {
  if (!defaults_ || !window_ || !gtk_widget_get_visible(window_)) return;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  defaults_->set(CaptionTranscript::kFrameKey, {{"x", x}, {"y", y}, {"width", width}, {"height", height}});
}

// Row i belongs to card i, whatever turn it came from. If rows A, B, C become B, C, card 0 is
// retexted to B, card 1 to C, and the third box is destroyed.
void CaptionWindow::update() {
  auto model = model_.lock();
  if (!model || !window_) return;
  auto rows = CaptionTranscript::rows(model->turns());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i == cards_.size()) {
      Card card{};
      card.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 7);
      gtk_container_set_border_width(GTK_CONTAINER(card.box), 14);
      gtk_style_context_add_class(gtk_widget_get_style_context(card.box), "caption-card");
      card.side = captionLabel("caption-side");
      card.source = captionLabel("caption-source");
      card.translation = captionLabel("caption-translation");
      gtk_label_set_selectable(GTK_LABEL(card.source), TRUE);
      gtk_label_set_selectable(GTK_LABEL(card.translation), TRUE);
      // Selectable labels would otherwise take the focus, and with it the first line's selection.
      gtk_widget_set_can_focus(card.source, FALSE);
      gtk_widget_set_can_focus(card.translation, FALSE);
      for (GtkWidget* label : {card.side, card.source, card.translation}) {
        gtk_box_pack_start(GTK_BOX(card.box), label, FALSE, FALSE, 0);
      }
      gtk_box_pack_start(GTK_BOX(list_), card.box, FALSE, FALSE, 0);
      // Cards added later are not covered by the one show_all in `show`. The source and
      // translation labels are left to `apply`, which knows whether they have text.
      gtk_widget_show(card.box);
      gtk_widget_show(card.side);
      cards_.push_back(card);
    }
    apply(cards_[i], rows[i]);
  }
  while (cards_.size() > rows.size()) {
    gtk_widget_destroy(cards_.back().box);
    cards_.pop_back();
  }
  const bool empty = rows.empty();
  gtk_widget_set_visible(placeholder_, empty);
  const char* message = CaptionTranscript::placeholder(model->session->translating);
  if (g_strcmp0(gtk_label_get_text(GTK_LABEL(placeholderText_)), message) != 0) {
    gtk_label_set_text(GTK_LABEL(placeholderText_), message);
  }
}

// Compares with the row shown last and touches only the differences, so an unchanged label keeps
// the reader's selection. An empty `shown` marks a new card and never equals a row.
void CaptionWindow::apply(Card& card, const CaptionRow& row) {
  if (card.shown == row) return;
  auto* style = gtk_widget_get_style_context(card.box);
  if (!card.shown || card.shown->local != row.local) {
    gtk_style_context_remove_class(style, row.local ? "peer" : "local");
    gtk_style_context_add_class(style, row.local ? "local" : "peer");
  }
  // A new card sets every label; a known one only those whose text changed.
  auto setText = [](GtkWidget* label, const std::optional<std::string>* before, const std::optional<std::string>& text) {
    // A null `before` means the first fill. Missing text hides the label and leaves its old words;
    // when text returns, `before` holds no text, so the two differ and the label is set again.
    if (before && *before == text) return;
    if (text) gtk_label_set_text(GTK_LABEL(label), text->c_str());
    gtk_widget_set_visible(label, text.has_value());
  };
  if (!card.shown || card.shown->side != row.side) gtk_label_set_text(GTK_LABEL(card.side), row.side.c_str());
  setText(card.source, card.shown ? &card.shown->source : nullptr, row.source);
  setText(card.translation, card.shown ? &card.shown->translation : nullptr, row.translation);
  card.shown = row;
}

void CaptionWindow::showFollowState() {
  if (returnButton_) gtk_widget_set_visible(returnButton_, !follow_.following());
}

// Several bound changes before the main loop is idle share one step.
void CaptionWindow::queueFollowStep() {
  if (followStep_) return;
  // Default idle priority runs after GTK's resize and redraw, so the step sees the new height.
  followStep_ = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<CaptionWindow*>(data);
        // Cleared first because the source ends on return; a stale id would block later steps and
        // be removed again by the destructor.
        self->followStep_ = 0;
        // Read when the step runs: a wheel event since the change stops it.
        if (self->follow_.heightChangedStepRuns()) self->scrollToLatest();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void CaptionWindow::scrollToLatest() {
  GtkAdjustment* adj = adjustment();
  if (!adj) return;
  // With an upper bound of 900 and a page of 400 the end is at 500; a list that just fits gives 0.
  gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj) - gtk_adjustment_get_page_size(adj));
}

int CaptionWindow::closeRequested(GtkWidget*, void*, void* data) {
  auto* self = static_cast<CaptionWindow*>(data);
  if (auto model = self->model_.lock()) model->hideOverlay();
  return TRUE;  // never destroyed: the panel lives as long as its holder
}

int CaptionWindow::scrolled(GtkWidget*, void*, void* data) {
  auto* self = static_cast<CaptionWindow*>(data);
  self->follow_.wheel();
  self->showFollowState();
  return FALSE;  // the list still scrolls
}

// `dx` and `dy` are offsets from where the drag began, not from the last event. Updates arrive as
// the pointer moves, so the button is touched only when the state flips.
void CaptionWindow::dragged(void*, double dx, double dy, void* data) {
  auto* self = static_cast<CaptionWindow*>(data);
  bool was = self->follow_.following();
  self->follow_.drag(dx, dy);
  if (was != self->follow_.following()) self->showFollowState();
}

void CaptionWindow::contentChanged(GtkAdjustment*, void* data) { static_cast<CaptionWindow*>(data)->queueFollowStep(); }

// Runs on each map, so a panel shown again after hiding asks `follow_` anew.
void CaptionWindow::appeared(GtkWidget*, void* data) {
  auto* self = static_cast<CaptionWindow*>(data);
  if (self->follow_.appear()) {
    self->scrollToLatest();
    // The layout of the new frame comes later: scroll once more after it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer weakData) -> gboolean {
          auto* weak = static_cast<std::weak_ptr<CaptionWindow>*>(weakData);
          // This source's id is not kept, so the destructor cannot cancel it; the weak pointer
          // covers a panel that is gone by then, and the destroy callback frees that pointer
          // either way.
          if (auto self = weak->lock()) self->scrollToLatest();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<CaptionWindow>(self->weak_from_this()),
        [](gpointer weakData) { delete static_cast<std::weak_ptr<CaptionWindow>*>(weakData); });
  }
}

void CaptionWindow::returnPressed(GtkWidget*, void* data) {
  auto* self = static_cast<CaptionWindow*>(data);
  if (self->follow_.returnToLatest()) self->scrollToLatest();
  self->showFollowState();
}

// The threshold is 8 + 28 + 6 + 20 + 8 = 70 pixels: at a height of 69 only the icon is hidden, at
// 70 icon and text both fit.
void CaptionWindow::placeholderSized(GtkWidget*, void* allocation, void* data) {
  auto* self = static_cast<CaptionWindow*>(data);
  bool fits = static_cast<GtkAllocation*>(allocation)->height >= kPlaceholderWithIcon;
  if (gtk_widget_get_visible(self->placeholderIcon_) != fits) gtk_widget_set_visible(self->placeholderIcon_, fits);
}
