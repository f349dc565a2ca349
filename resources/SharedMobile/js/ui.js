import { redraw } from './state.js';

// Small DOM helpers. Text always goes in as text, never as markup: captions
// and names come from the cloud and the web centre.

export const $ = (selector) => document.querySelector(selector);

export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export const setText = (selector, text) => { $(selector).textContent = text; };

let noticeTimer = null;
export function notice(message, kind = 'error') {
  const box = $('#notice');
  $('#notice-text').textContent = message;
  box.classList.toggle('info', kind === 'info');
  box.hidden = false;
  clearTimeout(noticeTimer);
  if (kind === 'info') noticeTimer = setTimeout(() => { box.hidden = true; }, 4000);
}
export function clearNotice() {
  $('#notice').hidden = true;
}

export const messageOf = (error) => (error && error.message) || String(error || '操作失败');

// Runs `work` for a button: the button is disabled meanwhile, a failure is shown.
export async function act(button, work) {
  const target = typeof button === 'string' ? $(button) : button;
  if (target) target.disabled = true;
  try {
    return await work();
  } catch (error) {
    notice(messageOf(error));
    return undefined;
  } finally {
    if (target) target.disabled = false;
    redraw();  // controls that the state disables stay disabled
  }
}

// Binds a click handler to the element with this id.
export const onClick = (selector, handler) => $(selector).addEventListener('click', handler);

export function metrics(list, entries) {
  list.replaceChildren(...entries.map(([name, value]) => el('div', {}, el('dt', { text: name }), el('dd', { text: value }))));
}

export function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const m = Math.floor(s / 60);
  return `${m}:${String(s % 60).padStart(2, '0')}`;
}
