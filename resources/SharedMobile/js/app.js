// The web application's start: screens, navigation, the error panel.
import { available, headset, on, onFault } from './bridge.js';
import { $, clearNotice, messageOf, notice, onClick } from './ui.js';
import { update } from './state.js';
import * as signin from './signin.js';
import * as headsetScreen from './headset.js';
import * as translate from './translate.js';
import * as history from './history.js';
import * as voice from './voice.js';
import * as room from './room.js';
import * as settings from './settings.js';

const screens = {
  signin, headset: headsetScreen, translate, history, voice, room, settings,
};
let shown = '';

export function show(name) {
  for (const key of Object.keys(screens)) $(`#screen-${key}`).hidden = key !== name;
  for (const button of document.querySelectorAll('#nav button')) {
    button.classList.toggle('current', button.dataset.screen === name);
  }
  $('#nav').hidden = name === 'signin';
  shown = name;
  document.body.dataset.screen = name;
  screens[name].entered?.();
}
export const showing = () => shown;

export function fatal(message) {
  $('#error-text').textContent = message;
  $('#error-panel').hidden = false;
}

function wire() {
  for (const button of document.querySelectorAll('#nav button')) {
    button.addEventListener('click', () => show(button.dataset.screen));
  }
  onClick('#notice-close', clearNotice);
  onClick('#error-reload', () => location.reload());
  onClick('#error-dismiss', () => { $('#error-panel').hidden = true; });
  onFault((error) => fatal(`页面出错：${messageOf(error)}`));
  window.addEventListener('error', (event) => fatal(`页面出错：${event.message}`));
  window.addEventListener('unhandledrejection', (event) => notice(messageOf(event.reason)));
  on('headset.state', update);
  const navigation = { show };
  for (const screen of Object.values(screens)) screen.init(navigation);
}

async function start() {
  wire();
  if (!available()) {
    fatal('无法连接桌面服务，请重新加载');
    return;
  }
  try {
    update(await headset('getSnapshotAsync'));
  } catch (error) {
    fatal(`无法读取应用状态：${messageOf(error)}`);
    return;
  }
  show((await signin.restore()) ? 'translate' : 'signin');
  document.body.dataset.ready = 'true';
}

start();
