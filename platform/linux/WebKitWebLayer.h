#pragma once
// Web views on WebKitGTK 4.1 (GTK 3), with the web processes sandboxed.
//
// WebKitGTK registers URL schemes per web context, not per view. Views that
// are not ephemeral share one context of this layer; a scheme request goes to
// the delegate of the view that made it, and only when that view's
// configuration names the scheme. An ephemeral view gets a context of its own,
// with non-persistent website data and no scheme handler, so a page of
// another site never reaches the system's own scheme at all.
//
// The layer and its views live on the GTK main thread. A view's widget is
// placed in a window with `widget`; the view keeps a reference of its own.
// The panels are GTK's native file choosers (the desktop portal's where
// there is one).

#include <memory>
#include <string>

#include "platform/Web.h"

typedef struct _GtkWidget GtkWidget;

namespace platform {

class WebKitWebLayer final : public WebLayer {
 public:
  struct Options {
    // Tests only: a certificate that every view accepts for `trustedHost`,
    // for pages of a loopback HTTPS server. Nothing else is ever trusted.
    std::string trustedCertificatePem;
    std::string trustedHost;
  };

  WebKitWebLayer();
  explicit WebKitWebLayer(Options options);
  ~WebKitWebLayer() override;

  std::shared_ptr<WebView> makeView(const WebViewConfiguration& configuration,
                                    std::weak_ptr<WebViewDelegate> delegate) override;
  void chooseSaveFile(WebView& parent, const std::string& suggestedName, FileChosen done) override;
  void chooseOpenFiles(WebView& parent, bool multiple, FilesChosen done) override;

  // The WebKitWebView of a view made by this layer.
  static GtkWidget* widget(WebView& view);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
