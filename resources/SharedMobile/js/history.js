// Call history: the signed-in account's stored calls, opened, deleted, cleared.
import { headset } from './bridge.js';
import { state, watch } from './state.js';
import { $, act, el, notice, onClick, setText } from './ui.js';

let records = [];
let openID = null;
let count = null;

function when(ms) {
  if (typeof ms !== 'number' || ms <= 0) return '';
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

function turnView(turn) {
  return el('div', { class: `turn ${turn.lane === 'peer' ? 'peer' : 'local'}` },
    el('div', { class: 'who', text: turn.lane === 'peer' ? '对方' : '我方' }),
    el('div', { class: 'source', text: turn.source_text ?? '' }),
    el('div', { class: 'translated', text: turn.translated_text ?? '' }));
}

function drawDetail() {
  const record = records.find((r) => r.id === openID);
  $('#history-detail').hidden = !record;
  if (!record) return;
  setText('#history-detail-title', `${when(record.startedAt)}  ${record.localLanguage ?? ''} ⇄ ${record.peerLanguage ?? ''}`);
  const turns = Array.isArray(record.turns) ? record.turns : [];
  $('#history-detail-turns').replaceChildren(...(turns.length ? turns.map(turnView) : [el('p', { class: 'empty', text: '这次通话没有字幕' })]));
}

function draw() {
  const items = records.map((record) => {
    const turns = Array.isArray(record.turns) ? record.turns.length : 0;
    const kind = record.historyMode === 'face' ? '面对面' : '通话';
    return el('li', { 'data-record-id': record.id },
      el('span', {},
        el('strong', { text: `${kind}  ${record.localLanguage ?? ''} ⇄ ${record.peerLanguage ?? ''}` }),
        el('div', { class: 'meta', text: `${when(record.startedAt)} · ${turns} 条字幕${record.endedAt ? '' : ' · 进行中'}` })),
      el('span', {},
        el('button', { type: 'button', class: 'link', 'data-test': 'history-open', text: '查看', onclick: () => { openID = record.id; drawDetail(); } }),
        el('button', { type: 'button', class: 'link', 'data-test': 'history-delete', text: '删除', onclick: (event) => act(event.currentTarget, () => remove(record.id)) })));
  });
  $('#history-list').replaceChildren(...(items.length ? items : [el('li', { class: 'empty', text: '还没有通话记录' })]));
  $('#history-clear').disabled = records.length === 0;
  drawDetail();
}

async function load() {
  const list = await headset('readHistoryAsync');
  records = Array.isArray(list) ? list.filter((r) => r && typeof r.id === 'string') : [];
  records.sort((a, b) => (b.startedAt ?? 0) - (a.startedAt ?? 0));
  draw();
}

async function remove(id) {
  await headset('removeHistoryAsync', id);
  if (openID === id) openID = null;
  await load();
}

export function init() {
  onClick('#history-refresh', () => act('#history-refresh', load));
  onClick('#history-clear', () => { $('#history-clear-confirm').hidden = false; });
  onClick('#history-clear-confirm', () => act('#history-clear-confirm', async () => {
    $('#history-clear-confirm').hidden = true;
    await headset('clearHistoryAsync');
    openID = null;
    await load();
  }));
  onClick('#history-detail-close', () => { openID = null; drawDetail(); });
  // A saved or removed call changes the count; reload while the list is shown.
  watch((s) => {
    if (s.historyCount === count) return;
    count = s.historyCount;
    if (!$('#screen-history').hidden) load().catch((error) => notice(error.message));
  });
}

export function entered() {
  $('#history-clear-confirm').hidden = true;
  count = state().historyCount;
  load().catch((error) => notice(error.message));
}
