// A folder in the page's cache through the bridge; the bar turns green once native code answered.
const folder = location.protocol + '//' + location.host + '/__files/kept';
window.webkit.messageHandlers.quorvane.postMessage({ method: 'files.mkdir', payload: { uri: folder } })
  .then(() => document.getElementById('bar').classList.add('answered'));
