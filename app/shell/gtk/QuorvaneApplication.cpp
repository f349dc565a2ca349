/*
 * Runs the desktop application from the command line to the orderly quit. main() reads the options
 * and run() hands control to GApplication, whose startup signal creates Running and whose activate
 * signal launches the model, web host, window and tray once and then shows the window. Running
 * installs the platform layers as process-wide plain pointers, so they have to be in place before
 * the model is made and be removed before their owners die. Model changes flow through
 * modelChanged() to the tray and the menu. The quit action, the tray, the page and the signals
 * share one way out: requestQuit(), the QuitCoordinator, then proceedToQuit().
 */
#include "app/shell/gtk/QuorvaneApplication.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/DesktopDelegate.h"
#include "app/shell/DesktopModel.h"
#include "app/shell/DesktopWeb.h"
#include "app/shell/QuitCoordinator.h"
#include "app/shell/QuorVaneApp.h"
#include "app/shell/gtk/CaptionWindow.h"
#include "app/shell/gtk/LogindSleep.h"
#include "app/shell/gtk/MainWindow.h"
#include "app/shell/gtk/Tray.h"
#include "headset/K7USB.h"
#include "platform/ApplicationActivity.h"
#include "platform/Defaults.h"
#include "platform/Json.h"
#include "platform/Http.h"
#include "platform/WebSocket.h"
#include "platform/linux/BeastWebSocket.h"
#include "platform/linux/BluezBluetooth.h"
#include "platform/linux/GLibExecutor.h"
#include "platform/linux/PulseAudioSystem.h"
#include "platform/linux/UdevUsbRegistry.h"
#include "platform/linux/WebKitWebLayer.h"
#include "platform/testing/MemoryUsbRegistry.h"

namespace {

constexpr const char* kToggleCaptions = "toggle-captions";
constexpr const char* kShowMainWindow = "show-main-window";
constexpr const char* kQuit = "quit";

// The installed resources: share/quorvane beside the binary's bin folder.
std::filesystem::path installedResources() {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  // The caller gets an empty path when the link can't be read.
  if (error) return {};
  // Example: /usr/bin/quorvane gives /usr after two parent_path() calls, and so
  // /usr/share/quorvane.
  return program.parent_path().parent_path() / "share" / "quorvane";
}

// Asks the model to stop and waits for the result. The locked pointer lives only inside the `if`,
// so this coroutine does not itself keep the model alive while it waits; if the model is already
// gone it ends at once.
platform::Task<> stopTranslation(std::weak_ptr<DesktopModel> weak) {
  std::optional<platform::Task<platform::Json>> stopping;
  if (auto model = weak.lock()) stopping.emplace(model->call("stopAsync", {"user_stop"}));
  if (!stopping) co_return;
  try {
    co_await std::move(*stopping);
  } catch (const std::exception&) {
    // Nothing is shown either way.
  }
}

}  // namespace

// Everything of the primary instance, made at its start and torn down in reverse.
struct QuorvaneApplication::Running {
  QuorVaneOptions options;
  std::optional<DesktopDemoWorld> demo;
  GtkApplication* application = nullptr;
  // Members are destroyed in reverse order, so the executor has to stay declared before mainScope,
  // audio and usb, which are given it.
  platform::GLibExecutor executor;
  platform::ScopedMainExecutor mainScope{executor};
  platform::SettableApplicationActivity activity;
  platform::PulseAudioSystem audio{executor};
  std::unique_ptr<platform::UsbRegistry> usb;
  std::unique_ptr<platform::BluezBluetooth> bluetooth;
  std::unique_ptr<platform::BeastWebSocket> network;
  std::shared_ptr<DesktopModel> model;
  std::shared_ptr<DesktopWeb> web;
  std::unique_ptr<MainWindow> window;
  std::unique_ptr<Tray> tray;
  std::unique_ptr<LogindSleep> power;
  DesktopDelegate delegate;
  std::shared_ptr<QuitCoordinator> quit;
  // An owned reference, kept so that showCaptionCommand() can replace the item after the menu bar
  // is set.
  GMenu* headsetMenu = nullptr;
  // The panel state that the present menu item was made for; modelChanged() compares against it.
  bool menuFloating = false;
  DesktopModel::ObserverID observer = 0;
  guint signals[2] = {0, 0};

  Running(QuorVaneOptions o, std::optional<DesktopDemoWorld> world, GtkApplication* app)
      : options(std::move(o)), demo(std::move(world)), application(app) {
    if (demo) {
      // The world's certificate is trusted beside the system's, and only in
      // demo mode; its centre is the only one.
      platform::setStandardTrustAnchor(demo->certificatePem);
      options.productionCenter = demo->center;
      auto adapters = std::make_unique<platform::MemoryUsbRegistry>(executor);
      // Each serial becomes one attached in-memory adapter; serial "A1", for example, gets the id
      // "demo-A1".
      for (const auto& serial : demo->adapters) {
        platform::MemoryUsbRegistry::Device adapter;
        adapter.info = {.id = "demo-" + serial,
                        .vendorID = K7MacSDK::K7USB::kVendorID,
                        .productID = K7MacSDK::K7USB::kProductID,
                        .serialNumber = serial};
        adapter.configuration = 1;  // its USB audio is on
        adapters->attach(std::move(adapter));
      }
      usb = std::move(adapters);
    } else {
      usb = std::make_unique<platform::UdevUsbRegistry>();
    }
    bluetooth = std::make_unique<platform::BluezBluetooth>(demo ? demo->bluezBus : std::string());
    // Made after the demo branch, because the trust anchor read here is the one that branch may
    // have set.
    network = std::make_unique<platform::BeastWebSocket>(platform::standardTrustAnchor());
    platform::setWebSocketLayer(network.get());
    // These registrations store addresses of objects that Running owns; the destructor clears them
    // again.
    platform::Installed<platform::ApplicationActivity>::set(&activity);
    platform::Installed<platform::AudioSystem>::set(&audio);
    platform::Installed<platform::UsbRegistry>::set(usb.get());
    platform::Installed<platform::BluetoothLayer>::set(bluetooth.get());
    quit = QuitCoordinator::make([this] { proceedToQuit(); });
  }

  ~Running() {
    // signalled() returns G_SOURCE_CONTINUE, so these sources are still attached and their ids
    // still valid here.
    for (guint id : signals)
      if (id) g_source_remove(id);
    // Comes before the tray is reset, since modelChanged() uses the tray without checking it.
    if (model && observer) model->unobserve(observer);
    // The users go before what they use: power and tray call into this object, and the window's
    // destructor still reaches into the web host.
    power.reset();
    tray.reset();
    window.reset();
    web.reset();
    model.reset();
    quit.reset();
    if (headsetMenu) g_object_unref(headsetMenu);
    // Cleared while the layers still exist; audio, usb and bluetooth are destroyed only after this
    // body, as members.
    platform::Installed<platform::BluetoothLayer>::set(nullptr);
    platform::Installed<platform::UsbRegistry>::set(nullptr);
    platform::Installed<platform::AudioSystem>::set(nullptr);
    platform::Installed<platform::ApplicationActivity>::set(nullptr);
    platform::setWebSocketLayer(nullptr);
    // Reset by hand once it is no longer installed, and before the demo's trust anchor is taken
    // back.
    network.reset();
    if (demo) platform::setStandardTrustAnchor({});
  }

  void startup() {
    // Balanced by the g_application_release() in proceedToQuit().
    g_application_hold(G_APPLICATION(application));  // the window may close; the application stays
    addAction(kToggleCaptions, [](Running& r) {
      if (r.model) r.model->toggleOverlay();
    });
    addAction(kShowMainWindow, [](Running& r) { r.showMainWindow(); });
    addAction(kQuit, [](Running& r) { r.requestQuit(); });
    const char* accelerators[] = {QuorVaneApp::kCaptionAccelerator, nullptr};
    // Menus and accelerators name an application's actions with the "app." prefix, while
    // addAction() registers them without it.
    std::string toggle = std::string("app.") + kToggleCaptions;
    gtk_application_set_accels_for_action(application, toggle.c_str(), accelerators);

    GMenu* menubar = g_menu_new();
    headsetMenu = g_menu_new();
    g_menu_append_submenu(menubar, QuorVaneApp::kHeadsetMenu, G_MENU_MODEL(headsetMenu));
    gtk_application_set_menubar(application, G_MENU_MODEL(menubar));
    // The application keeps its own reference to the menu bar.
    g_object_unref(menubar);
    showCaptionCommand(false);

    // GLib runs these handlers from the main loop and not inside the signal handler itself, so
    // signalled() may call ordinary code.
    signals[0] = g_unix_signal_add(SIGTERM, signalled, this);
    signals[1] = g_unix_signal_add(SIGINT, signalled, this);
  }

  // Runs for the first launch and again for each later one that is passed on to this instance; the
  // model marks whether the parts are already made.
  void activate() {
    if (!model) launch();
    showMainWindow();
  }

  void launch() {
    std::filesystem::path resources = options.resources ? *options.resources : installedResources();
    auto services = DesktopModel::Services::standard(options.arguments, {resources});
    services.productionCenter = options.productionCenter;
    services.stagingCenter = options.stagingCenter;
    // The defaults are captured by value, because the model calls this factory after the local
    // scope may have ended.
    services.makeCaptions = [defaults = platform::standardDefaults()](DesktopModel::Weak weak) {
      return CaptionWindow::make(std::move(weak), defaults);
    };
    model = DesktopModel::make(std::move(services));

    DesktopWeb::Environment environment;
    environment.web = std::make_shared<platform::WebKitWebLayer>();
    environment.resources = resources.string();
    environment.stagingCenter = options.stagingCenter;
    environment.terminate = [this] { requestQuit(); };
    web = DesktopWeb::make(model, std::move(environment));

    window = std::make_unique<MainWindow>(application, web, [this](bool active) { activity.setActive(active); });
    delegate.model = model;

    // The tray's stop action starts a coroutine that may outlast this object, so it gets a weak
    // pointer and not `this`.
    std::weak_ptr<DesktopModel> weak = model;
    tray = std::make_unique<Tray>(Tray::Actions{
        .showMainWindow = [this] { showMainWindow(); },
        .toggleCaptionPanel = [this] { if (model) model->toggleOverlay(); },
        .stopTranslation = [weak] { platform::spawn(stopTranslation(weak)); },
        .quit = [this] { requestQuit(); },
    });
    // Registered only now that the tray exists, as modelChanged() needs it. The call that follows
    // draws the current state without waiting for a change.
    observer = model->observe([this] { modelChanged(); });
    modelChanged();

    // Comes last, since its callbacks go to the delegate, which was given its model above.
    power = std::make_unique<LogindSleep>([this](std::function<void()> done) { delegate.sleep(std::move(done)); },
                                          [this] { delegate.wake(); });
  }

  void modelChanged() {
    tray->update(model->session->translating, model->snapshot(), model->floating());
    // The tray is updated on each change, but the menu item only when the panel's state flips, as
    // it has to be removed and made again.
    if (model->floating() != menuFloating) showCaptionCommand(model->floating());
  }

  // The item's label changes with the panel's state, so the item is made again.
  void showCaptionCommand(bool floating) {
    menuFloating = floating;
    g_menu_remove_all(headsetMenu);
    std::string action = std::string("app.") + kToggleCaptions;
    g_menu_append(headsetMenu, QuorVaneApp::captionPanelCommandTitle(floating), action.c_str());
  }

  void showMainWindow() {
    // There is no window before launch(), and the action then does nothing.
    if (window) window->present();
  }

  // Starts the delegate's shutdown and hands it to the coordinator, which was given
  // proceedToQuit() as its callback in the constructor.
  void requestQuit() { quit->request(delegate.shutdown()); }

  void proceedToQuit() {
    // The page's cache folder goes with the orderly quit; nothing else removes it at exit.
    if (web) web->system().removeCache();
    g_application_release(G_APPLICATION(application));
    // Makes g_application_run() return, after which run() destroys this object.
    g_application_quit(G_APPLICATION(application));
  }

  // Only the type of the function is used: F{} makes a fresh one inside the C callback. That works
  // for lambdas without captures alone, which is why they receive Running as an argument.
  template <class F>
  void addAction(const char* name, F) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                       F{}(*static_cast<Running*>(data));
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    // The action map holds its own reference.
    g_object_unref(action);
  }

  static gboolean signalled(gpointer data) {
    static_cast<Running*>(data)->requestQuit();
    return G_SOURCE_CONTINUE;  // later signals are ignored while the quit is under way
  }
};

QuorvaneApplication::QuorvaneApplication(QuorVaneOptions options, std::optional<DesktopDemoWorld> demo)
    : options_(std::move(options)), demo_(std::move(demo)) {}

// Defined here, where Running is complete, because the unique_ptr has to be able to delete it.
QuorvaneApplication::~QuorvaneApplication() = default;

int QuorvaneApplication::run(const char* program) {
  // A demo never hands over to (or takes over from) an instance of the real application.
  GtkApplication* application =
      gtk_application_new(kDesktopBundleIdentifier, demo_ ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  auto* self = this;
  // Startup is emitted only in the primary instance. A second launch passes its activation on,
  // never creates Running and returns from g_application_run().
  g_signal_connect(application, "startup", G_CALLBACK(+[](GApplication* app, gpointer data) {
                     auto* owner = static_cast<QuorvaneApplication*>(data);
                     // Options and demo world are copied, so Running can change its own, as it
                     // does with the centre in demo mode.
                     owner->running_ = std::make_unique<Running>(owner->options_, owner->demo_, GTK_APPLICATION(app));
                     owner->running_->startup();
                   }),
                   self);
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* owner = static_cast<QuorvaneApplication*>(data);
                     if (owner->running_) owner->running_->activate();
                   }),
                   self);
  // Only the program name: the options were read already, and a second
  // launch just activates the first.
  char* arguments[] = {const_cast<char*>(program), nullptr};
  int status = g_application_run(G_APPLICATION(application), 1, arguments);
  // Goes before the unref, as Running keeps a plain pointer to the application and a window made
  // for it.
  running_.reset();
  g_object_unref(application);
  return status;
}

// Returns 2 with a message on stderr for a bad command line or a demo world that can't be read,
// before GTK is touched; otherwise the application's own status.
int QuorvaneApplication::main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto parsed = QuorVaneOptions::parse(arguments);
  if (!parsed.options) {
    std::fprintf(stderr, "quorvane: %s\n%s\n", parsed.error.c_str(), QuorVaneOptions::usage());
    return 2;
  }
  std::optional<DesktopDemoWorld> demo;
  if (parsed.options->demo) {
    try {
      demo = DesktopDemoWorld::read(*parsed.options->demo);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "quorvane: %s\n", error.what());
      return 2;
    }
  }
  // The panel's position and its place above other windows need X11 (XWayland on Wayland desktops).
  gdk_set_allowed_backends("x11,*");
  // The display is opened within run(), so the backend list has to be set by this point; it tries
  // X11 first and then whatever else is available.
  QuorvaneApplication application(std::move(*parsed.options), std::move(demo));
  return application.run(argc > 0 ? argv[0] : "quorvane");
}
