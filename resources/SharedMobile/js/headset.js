// The translation headset: discovery, connection, its state and metrics,
// and the USB adapter.
import { headset, on } from './bridge.js';
import { state, update, watch } from './state.js';
import { $, act, el, metrics, notice, onClick, setText } from './ui.js';

const stateNames = {
  disconnected: '未连接',
  scanning: '正在搜索',
  connecting: '正在连接',
  preparing: '正在准备音频',
  ready: '已就绪',
  stalled: '音频中断',
  restoring: '正在恢复耳机原声',
  error: '连接出错',
};
const readinessNames = {
  bluetooth: { on: '蓝牙可用', unauthorized: '蓝牙未授权' },
  microphone: { granted: '麦克风已允许', denied: '麦克风未允许' },
};

let usb = { attached: false, serial: '' };

function drawUsb() {
  const serial = usb.serial || state().usbDeviceSerial || '';
  setText('#headset-usb', usb.attached ? `已插入${serial ? `（${serial}）` : ''}` : '未插入');
}

function number(value) {
  if (typeof value === 'number') return Number.isInteger(value) ? String(value) : value.toFixed(2);
  if (typeof value === 'boolean') return value ? '是' : '否';
  if (typeof value === 'string') return value;
  return null;
}

function draw(s) {
  const hardware = typeof s.hardwareState === 'string' ? s.hardwareState : 'disconnected';
  setText('#headset-state', stateNames[hardware] ?? hardware);
  document.querySelector('#headset-state').dataset.state = hardware;
  setText('#headset-detail', s.hardwareDetail || s.hardwareAudioWarning || '');
  if (typeof s.usbAttached === 'boolean') usb = { attached: s.usbAttached, serial: s.usbDeviceSerial || usb.serial };
  drawUsb();
  const busy = s.connecting === true || hardware === 'scanning' || hardware === 'connecting';
  $('#headset-connect').disabled = busy || s.connected === true;
  $('#headset-disconnect').disabled = !(s.connected === true || s.connecting === true || hardware !== 'disconnected');
  const entries = [];
  const link = s.hardwareMetrics && typeof s.hardwareMetrics === 'object' ? s.hardwareMetrics : {};
  for (const [key, value] of Object.entries(link)) {
    const shown = number(value);
    if (shown !== null) entries.push([key, shown]);
  }
  for (const key of ['queueMs', 'localHardwareAudioMs', 'peerHardwareAudioMs', 'discardedAudioMs']) {
    if (typeof s[key] === 'number') entries.push([key, number(s[key])]);
  }
  metrics($('#headset-metrics'), entries);
}

function drawCandidates(list) {
  const items = list.map((candidate) => el('li', { 'data-candidate-id': String(candidate.id ?? '') },
    el('span', {}, el('strong', { text: candidate.name || '未命名耳机' }),
      el('span', { class: 'meta', text: candidate.serial ? `  ${candidate.serial}` : '' })),
    el('span', { class: 'meta', text: typeof candidate.rssi === 'number' ? `信号 ${candidate.rssi} dBm` : '' })));
  $('#headset-candidates').replaceChildren(...(items.length ? items : [el('li', { class: 'empty', text: '没有找到插入的适配器对应的耳机' })]));
}

async function readiness() {
  const r = await headset('getHeadsetReadinessAsync');
  const parts = [
    readinessNames.bluetooth[r.bluetooth] ?? '',
    r.usbAdapter === 'attached' ? 'USB 适配器已插入' : 'USB 适配器未插入',
    readinessNames.microphone[r.microphone] ?? '',
  ];
  setText('#headset-readiness', parts.filter(Boolean).join('，'));
}

async function refresh() {
  usb = await headset('getUsbAttachmentAsync');
  drawUsb();
  await readiness();
}

export function init() {
  watch(draw);
  on('headset.usb', (payload) => {
    usb = { attached: payload.attached === true, serial: payload.attached === true ? usb.serial : '' };
    drawUsb();
    headset('getUsbAttachmentAsync').then((reply) => { usb = reply; drawUsb(); }).catch(() => {});
  });
  onClick('#headset-discover', () => act('#headset-discover', async () => {
    setText('#headset-candidates', '');
    $('#headset-candidates').append(el('li', { class: 'empty', text: '正在搜索…' }));
    try {
      drawCandidates(await headset('discoverHardwareAsync'));
    } catch (error) {
      drawCandidates([]);
      throw error;
    }
  }));
  onClick('#headset-connect', () => act('#headset-connect', async () => {
    await headset('connectAsync');
    update(await headset('getSnapshotAsync'));
  }));
  onClick('#headset-disconnect', () => act('#headset-disconnect', async () => {
    await headset('disconnectAsync');
    update(await headset('getSnapshotAsync'));
  }));
  onClick('#headset-request-mic', () => act('#headset-request-mic', async () => {
    await headset('requestMicrophoneAsync');
    notice('麦克风已允许', 'info');
    await readiness();
  }));
  onClick('#headset-request-bluetooth', () => act('#headset-request-bluetooth', async () => {
    await headset('requestBluetoothAsync');
    await readiness();
  }));
  onClick('#headset-open-bluetooth', () => act(null, () => headset('openSystemSettingsAsync', 'bluetooth')));
  onClick('#headset-open-microphone', () => act(null, () => headset('openSystemSettingsAsync', 'microphone')));
}

export function entered() {
  draw(state());
  refresh().catch((error) => notice(error.message));
}
