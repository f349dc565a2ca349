// A document that tries the bridge from an inner frame.
window.webkit.messageHandlers.quorvane.postMessage({ method: "headset.call", payload: { method: "fromFrame" } });
parent.postMessage("frame ran", "*");
