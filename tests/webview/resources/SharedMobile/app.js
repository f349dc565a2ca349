// The test page's side of the bridge: it calls native methods and keeps the
// events it receives.
window.received = [];
window.__quorvaneDesktopEvent = (event) => {
  window.received.push(event);
};
window.bridge = (method, payload) => window.webkit.messageHandlers.quorvane.postMessage({ method, payload });
window.appLoaded = true;
