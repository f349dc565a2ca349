/*
 * Checks, with real pages from the loopback server, how downloads, refused responses, file inputs,
 * script dialogs and page messages end up. A test gives its delegate to makeView, shows the view,
 * loads a page and then runs the main loop through runUntil until the delegate's records, the disk
 * or the page itself shows the result. Results arrive while that loop runs, so an expectation
 * placed before the wait would look too early. Where something must not happen, the test first
 * waits for a later event and then looks for traces.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewFixture.h"

using platform::Json;
using platform::NavigationPolicy;

namespace {

// A page of another site whose downloads go where the delegate says.
struct Downloads : platform::WebViewDelegate {
  std::optional<std::string> destination;
  std::vector<std::string> suggested;
  std::vector<std::string> started;
  bool allowed = true;
  // Asks the user through the layer's save panel instead of `destination`.
  platform::WebLayer* panels = nullptr;

  // The server's HTML pages can be shown and load as usual, while /file.bin, an octet stream sent
  // as an attachment, is turned into a download here.
  NavigationPolicy decideResponse(platform::WebView&, const platform::NavigationResponse& response) override {
    return response.canShow ? NavigationPolicy::allow : NavigationPolicy::download;
  }
  // The address is recorded before the answer is given, so a refused download leaves a trace that
  // a test can wait for.
  bool allowDownload(platform::WebView&, const std::string& url) override {
    started.push_back(url);
    return allowed;
  }
  // The name is recorded before either way of answering, so `suggested` also counts downloads that
  // are then cancelled. `done` is moved into the panel's call and must not be used after it, hence
  // the early return. An unset `destination` is the answer that cancels.
  void chooseDownloadDestination(platform::WebView& view, const std::string& name, platform::FileChosen done) override {
    suggested.push_back(name);
    if (panels) return panels->chooseSaveFile(view, name, std::move(done));
    done(destination);
  }
};

// The file chooser dialog that a native panel shows where there is no desktop portal.
GtkFileChooser* openChooser() {
  // Stays null if no dialog shows up before runUntil gives up, so callers assert on the result
  // before using it.
  GtkFileChooser* found = nullptr;
  webview_testing::runUntil([&] {
    GList* windows = gtk_window_list_toplevels();
    // The window that show() made is a toplevel too, so the type has to be tested, and a dialog
    // that is hidden does not count as open.
    for (GList* item = windows; item; item = item->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
        found = GTK_FILE_CHOOSER(item->data);
    // Frees the list alone; the windows in it still belong to GTK.
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

// Moves the panel to `folder`; the panel takes its answer only once it has got there.
bool inFolder(GtkFileChooser* panel, const std::filesystem::path& folder) {
  // The folder changes asynchronously, so the call's return does not mean the panel is there and
  // the folder is polled below.
  gtk_file_chooser_set_current_folder(panel, folder.c_str());
  return webview_testing::runUntil([&] {
    gchar* current = gtk_file_chooser_get_current_folder(panel);
    // The panel may report no folder yet, and a null pointer must not reach the path comparison.
    bool there = current && folder == current;
    g_free(current);
    return there;
  });
}

// A file that does not exist yet reads as an empty string, so this can be polled while a download
// runs. Comparing the whole text also keeps a half-written file from ending the wait.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using Layer = webview_testing::Views;

TEST_F(Layer, ADownloadIsWrittenOnlyWhereTheDelegateSays) {
  testing_support::TempFolder temp;
  auto delegate = std::make_shared<Downloads>();
  // Differs from the server's name, a.bin, so a file found here can only have been placed by the
  // delegate's answer.
  delegate->destination = (temp.path / "saved.bin").string();
  auto view = layer->makeView({}, delegate);
  show(*view);
  view->load(server.origin() + "/file.bin");
  ASSERT_TRUE(webview_testing::runUntil([&] { return contents(temp.path / "saved.bin") == "payload"; }));
  // The suggestion comes from the Content-Disposition header, not from the last part of the
  // address, which is file.bin.
  EXPECT_EQ(delegate->suggested, std::vector<std::string>{"a.bin"});

  // Without a destination the download is cancelled, never left to the engine's own folder.
  delegate->destination.reset();
  view->load(server.origin() + "/file.bin");
  // The first download's name is still in the vector, so a size of two means the second one has
  // asked for its destination.
  ASSERT_TRUE(webview_testing::runUntil([&] { return delegate->suggested.size() == 2; }));
  // A file that must not appear gives nothing to wait for; a further page load keeps the loop
  // running past the cancellation before the disk is checked.
  view->load(server.origin() + "/page.html");
  ASSERT_TRUE(webview_testing::runUntil([&] { return view->url() == server.origin() + "/page.html"; }));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(std::getenv("HOME")) / "Downloads" / "a.bin"));
}

TEST_F(Layer, TheSavePanelChoosesWhereADownloadGoes) {
  testing_support::TempFolder temp;
  auto delegate = std::make_shared<Downloads>();
  delegate->panels = layer.get();
  auto view = layer->makeView({}, delegate);
  show(*view);
  view->load(server.origin() + "/file.bin");
  GtkFileChooser* panel = openChooser();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(std::string(gtk_file_chooser_get_current_name(panel)), "a.bin");
  ASSERT_TRUE(inFolder(panel, temp.path));
  gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(webview_testing::runUntil([&] { return contents(temp.path / "a.bin") == "payload"; }));

  // Cancelling the panel cancels the download.
  view->load(server.origin() + "/file.bin");
  panel = openChooser();
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(inFolder(panel, temp.path));
  // a.bin is already in this folder from the first half, so another name is needed to tell whether
  // the cancelled download wrote anything.
  gtk_file_chooser_set_current_name(panel, "b.bin");
  gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
  view->load(server.origin() + "/page.html");
  ASSERT_TRUE(webview_testing::runUntil([&] { return view->url() == server.origin() + "/page.html"; }));
  EXPECT_FALSE(std::filesystem::exists(temp.path / "b.bin"));
}

TEST_F(Layer, ADownloadThatStartsOnItsOwnIsCheckedFirst) {
  auto delegate = std::make_shared<Downloads>();
  // Refuses in allowDownload, before a destination would be chosen.
  delegate->allowed = false;
  auto view = layer->makeView({}, delegate);
  show(*view);
  view->load(server.origin() + "/page.html");
  ASSERT_TRUE(becomes(*view, "document.title === 'business'"));
  // A link with "download" becomes a download without asking the navigation policy about it.
  value(*view, "const a = document.createElement('a'); a.href = '/file.bin'; a.download = 'x.bin';"
               "document.body.appendChild(a); a.click(); return true;");
  ASSERT_TRUE(webview_testing::runUntil([&] { return !delegate->started.empty(); }));
  // The link's relative href reaches the delegate resolved against the page's origin.
  EXPECT_EQ(delegate->started, std::vector<std::string>{server.origin() + "/file.bin"});
  EXPECT_TRUE(delegate->suggested.empty());
}

// Records what a page's loads and file inputs did.
struct Pages : webview_testing::OpenDelegate {
  std::string refused;  // a document address whose response is cancelled
  std::vector<platform::LoadError> failures;
  std::vector<std::string> finished;
  std::vector<bool> multiple;
  std::vector<std::string> files;

  // Compares the whole address, so the later load of /page.html goes through with the same
  // delegate.
  NavigationPolicy decideResponse(platform::WebView&, const platform::NavigationResponse& response) override {
    return response.url == refused ? NavigationPolicy::cancel : NavigationPolicy::allow;
  }
  void didFailProvisionalLoad(platform::WebView&, const platform::LoadError& error) override {
    failures.push_back(error);
  }
  void didFinishLoad(platform::WebView& view) override { finished.push_back(view.url()); }
  void chooseFiles(platform::WebView&, const platform::FileChooserRequest& request, platform::FilesChosen done) override {
    multiple.push_back(request.multiple);
    done(files);
  }
};

TEST_F(Layer, ARefusedResponseIsACancelledLoadThatNeverFinishes) {
  auto delegate = std::make_shared<Pages>();
  // The server answers unknown paths with its ordinary page and status 200, so the failure below
  // comes from the delegate's cancel and not from an HTTP error.
  delegate->refused = server.origin() + "/refused.html";
  auto view = layer->makeView({}, delegate);
  show(*view);
  view->load(delegate->refused);
  ASSERT_TRUE(webview_testing::runUntil([&] { return !delegate->failures.empty(); }));
  EXPECT_TRUE(delegate->failures[0].cancelled) << delegate->failures[0].description;
  // A second, allowed load shows that finishes are reported at all; had the refused one finished,
  // its address would stand first in the list.
  view->load(server.origin() + "/page.html");
  ASSERT_TRUE(webview_testing::runUntil([&] { return !delegate->finished.empty(); }));
  EXPECT_EQ(delegate->finished, std::vector<std::string>{server.origin() + "/page.html"});
  EXPECT_EQ(delegate->failures.size(), 1u);
}

TEST_F(Layer, ScriptDialogsAreNeverShown) {
  auto delegate = std::make_shared<webview_testing::OpenDelegate>();
  auto view = layer->makeView({}, delegate);
  show(*view);
  view->load(server.origin() + "/page.html");
  ASSERT_TRUE(becomes(*view, "document.title === 'business'"));
  // alert has to return for the script to go on, and confirm and prompt give what a dismissed
  // dialog gives, false and null. A dialog left waiting for a user would hold the script until the
  // wait ran out.
  EXPECT_EQ(value(*view, "alert('a'); return [confirm('b'), prompt('c', 'd')];"), Json::array({false, nullptr}));
}

TEST_F(Layer, AFileInputGetsTheFilesTheDelegateChose) {
  testing_support::TempFolder temp;
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // page can read it.
  std::ofstream(temp.path / "photo.png") << "png";
  auto delegate = std::make_shared<Pages>();
  delegate->files = {(temp.path / "photo.png").string()};
  auto view = layer->makeView({}, delegate);
  show(*view);
  view->load(server.origin() + "/page.html");
  ASSERT_TRUE(becomes(*view, "document.title === 'business'"));
  // The change handler is set before the click, so the delegate's answer cannot arrive unheard,
  // and the script returns only after it.
  auto chosen = value(*view, "const input = document.createElement('input'); input.type = 'file'; input.multiple = true;"
                             "document.body.appendChild(input);"
                             "const changed = new Promise(done => input.onchange = done); input.click(); await changed;"
                             "return Array.from(input.files, f => f.name);");
  EXPECT_EQ(chosen, Json::array({"photo.png"}));
  EXPECT_EQ(delegate->multiple, std::vector<bool>{true});
}

TEST_F(Layer, AMessageWithoutADelegateIsRejected) {
  platform::WebViewConfiguration configuration;
  configuration.replyHandlers = {"quorvane"};
  auto delegate = std::make_shared<webview_testing::OpenDelegate>();
  auto view = layer->makeView(configuration, delegate);
  show(*view);
  view->load(server.origin() + "/page.html");
  ASSERT_TRUE(becomes(*view, "document.title === 'business'"));
  // The rejection is caught in the page and returned as text, because value() counts a script
  // error as a test failure.
  auto post = "try { return await window.webkit.messageHandlers.quorvane.postMessage({}); } catch (e) { return 'rejected: ' + e.message; }";
  // The plain delegate answers every message with a refusal.
  EXPECT_EQ(value(*view, post), "rejected: " + std::string(platform::URLError::description(platform::URLError::Code::unsupportedURL)));
  // Drops the test's own reference. The view must not keep the delegate alive, or the next message
  // would get the same refusal as before instead of the unanswered one.
  delegate.reset();
  EXPECT_EQ(value(*view, post), "rejected: " + std::string(platform::WebReply::kUnansweredMessage));
}

}  // namespace
