/*
 * Shows the application's indicator with an icon, a label and a menu made from QuorVaneApp's
 * descriptions. update() is called with the current state, compares the new descriptions with the
 * ones last drawn and touches only what differs. A changed item list makes rebuildMenu() build a
 * whole new menu, whose items carry their action as object data; activated() reads it back and
 * runs the matching callback.
 */
#include "app/shell/gtk/Tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "app/shell/DesktopEndpoints.h"
#include "platform/Json.h"

Tray::Tray(Actions actions) : actions_(std::move(actions)) {
  indicator_ = app_indicator_new(kDesktopBundleIdentifier, QuorVaneApp::kHeadphonesIcon,
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, QuorVaneApp::kWindowTitle);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  // Draws an idle state at once, so the indicator has a menu before the model first reports;
  // drawn_ is still false, which forces both parts.
  update(false, platform::Json::object(), false);
}

Tray::~Tray() {
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
}

void Tray::update(bool translating, const platform::Json& snapshot, bool floating) {
  auto label = QuorVaneApp::menuBarLabel(translating, snapshot);
  if (!drawn_ || label != label_) {
    // A change of title alone, with the icon the same, sets the label and leaves the icon as it
    // is.
    if (!drawn_ || label.icon != label_.icon) app_indicator_set_icon_full(indicator_, label.icon.c_str(), QuorVaneApp::kWindowTitle);
    app_indicator_set_label(indicator_, label.title ? label.title->c_str() : "", QuorVaneApp::kLabelGuide);
    label_ = std::move(label);
  }
  auto items = QuorVaneApp::menuBarContent(translating, floating);
  if (!drawn_ || items != items_) {
    items_ = std::move(items);
    rebuildMenu();
  }
  drawn_ = true;
}

void Tray::rebuildMenu() {
  GtkWidget* menu = gtk_menu_new();
  // Turns the floating reference into one that the tray owns, released on the next rebuild or in
  // the destructor.
  g_object_ref_sink(menu);
  for (const auto& item : items_) {
    GtkWidget* widget;
    if (item.action == QuorVaneApp::MenuAction::separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.text.c_str());
      if (item.action == QuorVaneApp::MenuAction::none) {
        gtk_widget_set_sensitive(widget, FALSE);
      } else {
        // Stored plus one, because a stored 0 is the same as no data: an action of value 0 is kept
        // as 1, and activated() subtracts the one again.
        g_object_set_data(G_OBJECT(widget), "quorvane-action", GINT_TO_POINTER(int(item.action) + 1));
        g_signal_connect(widget, "activate", G_CALLBACK(activated), this);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // The old menu is let go only after the indicator has been given the new one.
  if (menu_) g_object_unref(menu_);
  menu_ = menu;
}

void Tray::activated(GtkWidget* item, void* data) {
  auto* self = static_cast<Tray*>(data);
  auto action = QuorVaneApp::MenuAction(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "quorvane-action")) - 1);
  // Stays null for entries that do nothing; a callback that was left empty is skipped by the
  // second check below.
  std::function<void()>* run = nullptr;
  switch (action) {
    case QuorVaneApp::MenuAction::showMainWindow: run = &self->actions_.showMainWindow; break;
    case QuorVaneApp::MenuAction::toggleCaptionPanel: run = &self->actions_.toggleCaptionPanel; break;
    case QuorVaneApp::MenuAction::stopTranslation: run = &self->actions_.stopTranslation; break;
    case QuorVaneApp::MenuAction::quit: run = &self->actions_.quit; break;
    case QuorVaneApp::MenuAction::none:
    case QuorVaneApp::MenuAction::separator: break;
  }
  // Copied: the action may rebuild the menu, and with it this item.
  if (run && *run) {
    auto action_copy = *run;
    action_copy();
  }
}
