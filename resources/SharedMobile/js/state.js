// The latest headset state (translation, headset and model keys in one
// dictionary) and the screens that draw it.
const watchers = [];
let current = {};

export const state = () => current;
export const watch = (watcher) => { watchers.push(watcher); };

export function update(next) {
  if (!next || typeof next !== 'object' || Array.isArray(next)) return;
  current = next;
  for (const watcher of watchers) watcher(current);
}

// Draws the latest state again, after a control's own action let go of it.
export const redraw = () => { for (const watcher of watchers) watcher(current); };
