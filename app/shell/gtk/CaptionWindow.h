#pragma once
// The floating caption panel on GTK 3: a small light window above the others,
// on every workspace, that does not take the focus when it appears (but can
// be clicked into to select text). Its cards follow the model's caption turns
// and are updated in place: a publish changes only the labels whose text
// changed. Closing it only hides it, through the model, so the page and the
// menus learn it; its frame is kept in the user defaults.
//
// The model makes it on first use (DesktopModel::Services::makeCaptions):
//
//   services.makeCaptions = [defaults](DesktopModel::Weak model) {
//     return CaptionWindow::make(model, defaults);
//   };
//
// Main thread. Positions and keep-above are honoured by X11 window managers.

#include <memory>
#include <vector>

#include "app/shell/CaptionTranscript.h"
#include "app/shell/DesktopModel.h"
#include "platform/Defaults.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAdjustment GtkAdjustment;

class CaptionWindow final : public DesktopCaptionPanel, public std::enable_shared_from_this<CaptionWindow> {
 public:
  static std::shared_ptr<CaptionWindow> make(std::weak_ptr<DesktopModel> model, std::shared_ptr<platform::Defaults> defaults);
  ~CaptionWindow() override;
  CaptionWindow(const CaptionWindow&) = delete;
  CaptionWindow& operator=(const CaptionWindow&) = delete;

  void show() override;
  void orderOut() override;

  // The panel's window once shown, else null.
  GtkWidget* window() const { return window_; }
  const CaptionFollow& follow() const { return follow_; }
  // The vertical scroll position of the list, and where its end is.
  GtkAdjustment* adjustment() const;
  // The scrolling list of cards, which wheel events and drags reach.
  GtkWidget* transcript() const { return scroller_; }
  // The cards' widgets, in the turns' order.
  std::vector<GtkWidget*> cards() const;

 private:
  CaptionWindow(std::weak_ptr<DesktopModel> model, std::shared_ptr<platform::Defaults> defaults)
      : model_(std::move(model)), defaults_(std::move(defaults)) {}
  struct Card {
    GtkWidget* box;
    GtkWidget* side;
    GtkWidget* source;
    GtkWidget* translation;
    std::optional<CaptionRow> shown;
  };

  void build(DesktopModel& model);
  void placeFirstTime();
  void saveFrame();
  void update();
  void apply(Card& card, const CaptionRow& row);
  void showFollowState();
  void queueFollowStep();
  void scrollToLatest();

  static int closeRequested(GtkWidget*, void*, void* self);
  static int scrolled(GtkWidget*, void*, void* self);
  static void dragged(void* gesture, double dx, double dy, void* self);
  static void contentChanged(GtkAdjustment*, void* self);
  static void appeared(GtkWidget*, void* self);
  static void returnPressed(GtkWidget*, void* self);
  static void placeholderSized(GtkWidget*, void* allocation, void* self);

  std::weak_ptr<DesktopModel> model_;
  std::shared_ptr<platform::Defaults> defaults_;
  DesktopModel::ObserverID observer_ = 0;
  GtkWidget* window_ = nullptr;
  GtkWidget* scroller_ = nullptr;
  GtkWidget* list_ = nullptr;
  GtkWidget* placeholder_ = nullptr;
  GtkWidget* placeholderIcon_ = nullptr;
  GtkWidget* placeholderText_ = nullptr;
  GtkWidget* returnButton_ = nullptr;
  void* drag_ = nullptr;  // the GtkGesture that notices drags
  std::vector<Card> cards_;
  CaptionFollow follow_;
  unsigned followStep_ = 0;  // the queued idle source, 0 when none
};
