// Meeting audio on the computer (capture to the page, playback from it) and
// the test of the computer's own microphone and speaker.
import { headset, on, room } from './bridge.js';
import { $, act, notice, onClick, setText } from './ui.js';

let claim = null;   // the external-audio token while the meeting uses the computer's audio
let turn = '';
let frames = 0;
let levelTimer = null;

function peakOf(base64) {
  const bytes = atob(base64);
  let peak = 0;
  for (let i = 0; i + 1 < bytes.length; i += 2) {
    let s = bytes.charCodeAt(i) | (bytes.charCodeAt(i + 1) << 8);
    if (s >= 0x8000) s -= 0x10000;
    peak = Math.max(peak, Math.abs(s) / 32768);
  }
  return peak;
}

// Half a second of 440 Hz at 24 kHz, 16-bit little-endian, as base64.
function testTone() {
  const rate = 24000;
  let text = '';
  for (let i = 0; i < rate / 2; i += 1) {
    const t = i / rate;
    const v = Math.trunc(Math.sin(2 * Math.PI * 440 * t) * Math.sin(2 * Math.PI * t) * 6000) & 0xffff;
    text += String.fromCharCode(v & 0xff, v >> 8);
  }
  return btoa(text);
}

function drawCapture(running) {
  setText('#room-capture', running ? '开麦中' : '未开麦');
  $('#room-capture').dataset.running = String(running);
  $('#room-start').disabled = running;
  $('#room-stop').disabled = !running;
  $('#room-release').disabled = claim === null;
}

const routeText = (headsetRoute) => (headsetRoute ? '私密耳机（原声可播放）' : '外放');

async function release() {
  try {
    await room('release');
  } finally {
    const token = claim;
    claim = null;
    if (token) await headset('endExternalAudioAsync', token);
    drawCapture(false);
  }
}

function describe(reply) {
  if (reply.routeLost === true) return '设备已变化，请重新测试';
  const side = (name, volume, muted) => {
    if (!name) return '';
    const extra = [typeof volume === 'number' ? `音量 ${volume}%` : '', muted === true ? '已静音' : ''].filter(Boolean).join('，');
    return extra ? `${name}（${extra}）` : name;
  };
  const input = side(reply.input, reply.inputVolume, reply.inputMuted);
  const output = side(reply.output, reply.outputVolume, reply.outputMuted);
  return `麦克风：${input || '无'}；扬声器：${output || '无'}`;
}

function stopLevel() {
  clearInterval(levelTimer);
  levelTimer = null;
}

async function pollLevel() {
  const reply = await headset('checkAudioPathAsync', 'level');
  $('#path-level').value = typeof reply.level === 'number' ? reply.level : 0;
  if (reply.testing !== true) {
    stopLevel();
    setText('#path-state', '测试已结束');
  }
}

async function pathTest(kind) {
  const reply = await headset('checkAudioPathAsync', kind);
  setText('#path-devices', describe(reply));
  if (kind === 'input') {
    setText('#path-state', '请对着麦克风说话…');
    stopLevel();
    levelTimer = setInterval(() => pollLevel().catch(stopLevel), 250);
  } else if (kind === 'output') {
    setText('#path-state', '正在播放测试音');
  }
}

export function init() {
  on('room.audio', (payload) => {
    if (payload.turn !== turn || typeof payload.audio !== 'string') return;
    frames += 1;
    setText('#room-frames', `${frames} 帧`);
    try {
      $('#room-level').value = peakOf(payload.audio);
    } catch {
      // a frame that is not base64 shows no level
    }
  });
  on('room.error', (payload) => {
    if (payload.turn !== turn) return;
    setText('#room-error', payload.message || '会议麦克风已断开');
    drawCapture(false);
  });
  on('room.route', (payload) => setText('#room-route', routeText(payload.headset === true)));
  onClick('#room-start', () => act('#room-start', async () => {
    if (claim === null) claim = await headset('beginExternalAudioAsync');
    turn = `turn-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
    frames = 0;
    setText('#room-frames', '0 帧');
    setText('#room-error', '');
    try {
      await room('start', { turn });
    } catch (error) {
      await release().catch(() => {});
      throw error;
    }
    drawCapture(true);
  }));
  onClick('#room-stop', () => act('#room-stop', async () => {
    await room('stop');
    drawCapture(false);
  }));
  onClick('#room-release', () => act('#room-release', release));
  onClick('#room-play', () => act('#room-play', () => room('play', { audio: testTone() })));
  onClick('#room-stop-playback', () => act('#room-stop-playback', () => room('stopPlayback')));
  onClick('#room-headset-check', () => act('#room-headset-check', async () => {
    setText('#room-route', routeText((await room('headset')) === true));
  }));
  onClick('#room-path-check', () => act('#room-path-check', async () => {
    const path = await room('path');
    const parts = [path.input ? `麦克风 ${path.input}` : '', path.output ? `扬声器 ${path.output}` : ''].filter(Boolean);
    setText('#room-path', parts.length ? parts.join('；') : '会议音频未在使用');
  }));
  onClick('#path-read', () => act('#path-read', () => pathTest('read')));
  onClick('#path-input', () => act('#path-input', () => pathTest('input')));
  onClick('#path-output', () => act('#path-output', () => pathTest('output')));
  onClick('#path-cancel', () => act('#path-cancel', async () => {
    stopLevel();
    await headset('checkAudioPathAsync', 'cancel');
    setText('#path-state', '测试已停止');
    $('#path-level').value = 0;
  }));
  drawCapture(false);
}

export function entered() {
  room('headset').then((value) => setText('#room-route', routeText(value === true))).catch((error) => notice(error.message));
}
