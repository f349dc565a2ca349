// Translation: mode and languages, start and stop, face-to-face talk and
// listen, both sides' captions, and the translated voice's voice, speed and gain.
import { headset } from './bridge.js';
import { currentAccount, request } from './centre.js';
import { state, update, watch } from './state.js';
import { $, act, clock, el, notice, onClick, setText } from './ui.js';

const fallbackLanguages = [
  ['zh', '中文'], ['en', '英语'], ['ja', '日语'], ['ko', '韩语'], ['fr', '法语'],
  ['de', '德语'], ['es', '西班牙语'], ['ru', '俄语'], ['pt', '葡萄牙语'], ['it', '意大利语'],
];
const cloudStates = { CONNECTING: '正在连接翻译', READY: '翻译中', FINISHING: '正在播完译声', STOPPED: '未在翻译' };
const conversationModes = { listen: '收听对方中', talk: '请说话…', 'draining-talk': '正在翻译你的话' };
const stopReasons = {
  user_stop: '已结束翻译',
  call_audio_route_lost: '音频设备已变化，翻译已结束',
  org_switched: '企业已切换，翻译已结束',
  signed_out: '已退出登录，翻译已结束',
  consent_revoked: '授权已撤回，翻译已结束',
  hardware_disconnected: '耳机已断开，翻译已结束',
  hardware_usb_detached: 'USB 适配器已拔出，翻译已结束',
  hardware_rx_stalled: '耳机音频中断，翻译已结束',
  hardware_playout_error: '耳机播放出错，翻译已结束',
  cloud_error: '翻译服务出错，翻译已结束',
  start_failed: '翻译未能开始',
  quota_exhausted: '翻译时长已用完',
  call_ended: '通话已结束',
  service_shutdown: '应用已停止翻译',
};

let languagesFor = null;  // the account whose languages are loaded
let centreVoices = [];
const turnViews = new Map();

function fillSelect(select, options, value) {
  const known = new Set(options.map(([code]) => code));
  const list = value && !known.has(value) ? [[value, value], ...options] : options;
  select.replaceChildren(...list.map(([code, name]) => el('option', { value: code, text: name })));
  if (value) select.value = value;
}

async function loadCatalogue() {
  const account = currentAccount();
  if (!account || languagesFor === account) return;
  languagesFor = account;
  let languages = fallbackLanguages;
  try {
    const answer = await request('/api/live-translation/languages');
    const list = Array.isArray(answer.languages) ? answer.languages : [];
    const read = list.filter((l) => typeof l?.code === 'string').map((l) => [l.code, typeof l.name === 'string' ? l.name : l.code]);
    if (read.length) languages = read;
  } catch {
    // the built-in list serves until the centre answers
  }
  try {
    const answer = await request('/api/live-translation/voices');
    const list = Array.isArray(answer.voices) ? answer.voices : [];
    centreVoices = list.filter((v) => typeof v?.id === 'string').map((v) => [v.id, typeof v.name === 'string' ? v.name : v.id]);
  } catch {
    centreVoices = [];
  }
  const s = state();
  fillSelect($('#tr-local'), languages, s.localLanguage || 'zh');
  fillSelect($('#tr-peer'), languages, s.peerLanguage || 'en');
  drawVoices(s);
}

function drawVoices(s) {
  const select = $('#tr-voice');
  if (document.activeElement === select) return;
  const presets = Array.isArray(s.peerVoiceChoices) && s.peerVoiceChoices.length
    ? s.peerVoiceChoices.map((v) => [v, centreVoices.find(([id]) => id === v)?.[1] ?? v])
    : centreVoices;
  const options = [['realtime:default', '实时跟随对方音色'], ...presets.map(([id, name]) => [`preset:${id}`, name])];
  const value = s.peerVoiceMode === 'realtime' ? 'realtime:default' : (s.peerVoice ? `preset:${s.peerVoice}` : '');
  fillSelect(select, options, value);
}

function drawTurns(turns) {
  const box = $('#tr-captions');
  const list = Array.isArray(turns) ? turns : [];
  const atBottom = window.innerHeight + window.scrollY >= document.body.scrollHeight - 40;
  const seen = new Set();
  box.querySelector('.empty')?.remove();
  for (const turn of list) {
    const id = String(turn.id ?? '');
    seen.add(id);
    let view = turnViews.get(id);
    if (!view) {
      view = el('div', { class: `turn ${turn.lane === 'peer' ? 'peer' : 'local'}`, 'data-turn-id': id },
        el('div', { class: 'who', text: turn.lane === 'peer' ? '对方' : '我方' }),
        el('div', { class: 'source' }), el('div', { class: 'translated' }));
      turnViews.set(id, view);
    }
    box.append(view);  // keeps the order of the list
    const [, source, translated] = view.children;
    source.textContent = turn.source_text ?? '';
    translated.textContent = turn.translated_text ?? '';
    source.classList.toggle('partial', turn.source_complete !== true);
    translated.classList.toggle('partial', turn.translation_complete !== true);
  }
  for (const [id, view] of turnViews) {
    if (!seen.has(id)) {
      view.remove();
      turnViews.delete(id);
    }
  }
  if (!list.length) box.replaceChildren(el('p', { class: 'empty', text: '开始翻译后，双方字幕显示在这里' }));
  else if (atBottom) window.scrollTo(0, document.body.scrollHeight);
}

function setSlider(id, value, shown) {
  const input = $(id);
  if (!Number.isFinite(value) || document.activeElement === input) return;
  input.value = String(value);
  setText(`${id}-value`, shown(value));
}
const times = (v) => `${Number(v).toFixed(2)} 倍`;
const percent = (v) => `${Math.round(Number(v))}%`;

function draw(s) {
  const translating = s.translating === true;
  const kind = $('#tr-kind');
  const faceToFace = translating ? s.conversationMode !== 'none' : kind.value === 'conversation';
  if (translating) kind.value = s.conversationMode !== 'none' ? 'conversation' : 'call';
  kind.disabled = translating;
  const mode = $('#tr-mode');
  if (document.activeElement !== mode && typeof s.mode === 'number') mode.value = faceToFace ? '2' : String(s.mode);
  mode.disabled = translating || faceToFace;
  for (const id of ['#tr-local', '#tr-peer']) {
    const select = $(id);
    const value = id === '#tr-local' ? s.localLanguage : s.peerLanguage;
    if (document.activeElement !== select && value && [...select.options].some((o) => o.value === value)) select.value = value;
    select.disabled = s.languageChanging === true || (translating && s.conversationMode !== 'none');
  }
  $('#tr-start').disabled = translating;
  $('#tr-stop').disabled = !translating;
  const cloud = typeof s.cloudState === 'string' ? s.cloudState : 'STOPPED';
  let status = cloudStates[cloud] ?? cloud;
  if (!translating && s.lastStopReason) status = stopReasons[s.lastStopReason] ?? `翻译已结束（${s.lastStopReason}）`;
  setText('#tr-status', status);
  $('#tr-status').dataset.state = translating ? cloud : 'STOPPED';
  setText('#tr-remaining', typeof s.remainingSeconds === 'number' && s.remainingSeconds >= 0 ? `剩余 ${clock(s.remainingSeconds)}` : '');
  setText('#tr-elapsed', translating ? `已用 ${clock(s.elapsedSeconds ?? 0)}` : '');
  setText('#tr-blocked', translating ? (s.cloudDetail || '') : (s.startBlockedReason || ''));
  const conversation = translating && typeof s.conversationMode === 'string' && s.conversationMode !== 'none';
  $('#tr-conversation').hidden = !conversation;
  if (conversation) {
    setText('#tr-conversation-mode', conversationModes[s.conversationMode] ?? s.conversationMode);
    $('#tr-conversation').dataset.mode = s.conversationMode;
    $('#tr-talk').disabled = s.conversationMode === 'talk';
    $('#tr-listen').disabled = s.conversationMode !== 'talk';
  }
  setText('#tr-overlay', s.overlayVisible === true ? '隐藏字幕窗' : '显示字幕窗');
  drawTurns(s.turns);
  drawVoices(s);
  setSlider('#tr-speed-local', s.localPlaybackSpeed, times);
  setSlider('#tr-speed-peer', s.peerPlaybackSpeed, times);
  setSlider('#tr-gain-local', s.gain?.local * 100, percent);
  setSlider('#tr-gain-peer', s.gain?.peer * 100, percent);
}

// Puts the pickers back to what the session holds after a refused change.
const redraw = () => draw(state());

async function changeSettings() {
  const s = state();
  const local = $('#tr-local').value;
  const peer = $('#tr-peer').value;
  if (s.translating === true) {
    update(await headset('setLanguagesAsync', local, peer));
  } else {
    const mode = $('#tr-kind').value === 'conversation' ? '2' : $('#tr-mode').value;
    await headset('setDraftSettingsAsync', mode, local, peer);
  }
}

async function start() {
  const s = state();
  const faceToFace = $('#tr-kind').value === 'conversation';
  const mode = faceToFace ? 2 : Number($('#tr-mode').value);
  const [voiceMode, voice] = ($('#tr-voice').value || 'realtime:default').split(/:(.*)/s);
  const body = {
    mode,
    local_language: $('#tr-local').value,
    peer_language: $('#tr-peer').value,
    peer_voice: voice,
    peer_voice_mode: voiceMode,
    playback_speed: s.localPlaybackSpeed ?? 1,
    peer_playback_speed: s.peerPlaybackSpeed ?? 1,
  };
  const options = s.startOptions && typeof s.startOptions === 'object' ? s.startOptions : {};
  if (typeof options.requested_seconds === 'number') body.requested_seconds = options.requested_seconds;
  if (faceToFace) body.interaction_mode = 'conversation';
  setText('#tr-status', '正在申请翻译');
  const session = await request('/api/live-translation/sessions', { method: 'POST', body });
  // What the page itself decides about the call travels beside the centre's answer.
  if (faceToFace) session.interaction_mode = 'conversation';
  if (typeof options.retain_text === 'boolean') session.retain_text = options.retain_text;
  update(await headset('startAsync', JSON.stringify(session)));
}

function slider(id, shown, send) {
  const input = $(id);
  input.addEventListener('input', () => setText(`${id}-value`, shown(input.value)));
  input.addEventListener('change', () => act(null, async () => {
    try {
      await send();
    } finally {
      input.blur();
      redraw();
    }
  }));
}

export function init() {
  watch(draw);
  for (const id of ['#tr-local', '#tr-peer', '#tr-mode', '#tr-kind']) {
    $(id).addEventListener('change', () => {
      if (id === '#tr-kind') redraw();
      act(null, async () => {
        try {
          await changeSettings();
        } finally {
          $(id).blur();
          redraw();
        }
      });
    });
  }
  onClick('#tr-start', () => act('#tr-start', async () => {
    try {
      await start();
    } finally {
      redraw();
    }
  }));
  onClick('#tr-stop', () => act('#tr-stop', async () => update(await headset('stopAsync', 'user_stop'))));
  onClick('#tr-talk', () => act('#tr-talk', () => headset('setConversationModeAsync', 'talk')));
  onClick('#tr-listen', () => act('#tr-listen', () => headset('setConversationModeAsync', 'listen')));
  onClick('#tr-overlay', () => act('#tr-overlay', async () => {
    await headset(state().overlayVisible === true ? 'hideOverlayAsync' : 'showOverlayAsync');
    update(await headset('getSnapshotAsync'));
  }));
  $('#tr-voice').addEventListener('change', () => act(null, async () => {
    const [mode, voice] = $('#tr-voice').value.split(/:(.*)/s);
    try {
      update(await headset('setPeerVoiceAsync', voice, mode));
    } finally {
      $('#tr-voice').blur();
      redraw();
    }
  }));
  slider('#tr-speed-local', times, () => headset('setPlaybackSpeedsAsync', $('#tr-speed-local').value, $('#tr-speed-peer').value));
  slider('#tr-speed-peer', times, () => headset('setPlaybackSpeedsAsync', $('#tr-speed-local').value, $('#tr-speed-peer').value));
  const gains = () => headset('setGainAsync', $('#tr-gain-local').value / 100, $('#tr-gain-peer').value / 100);
  slider('#tr-gain-local', percent, gains);
  slider('#tr-gain-peer', percent, gains);
  slider('#tr-speaker-gain', percent, () => headset('setSpeakerGainAsync', $('#tr-speaker-gain').value / 100));
  setText('#tr-speaker-gain-value', percent(100));
  fillSelect($('#tr-local'), fallbackLanguages, 'zh');
  fillSelect($('#tr-peer'), fallbackLanguages, 'en');
}

export function entered() {
  redraw();
  loadCatalogue().then(redraw).catch((error) => notice(error.message));
}
