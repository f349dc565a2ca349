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
