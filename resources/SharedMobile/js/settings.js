// Settings: playback routing of phone calls, start options, the account,
// signing out and quitting.
import { call, center, headset } from './bridge.js';
import { currentAccount } from './centre.js';
import { forget } from './signin.js';
import { state, update, watch } from './state.js';
import { $, act, clearNotice, notice, onClick, setText } from './ui.js';

const routing = [
  ['#settings-mic-original', 'micOriginal'],
  ['#settings-mic-translated', 'micTranslated'],
  ['#settings-spk-original', 'spkOriginal'],
  ['#settings-spk-translated', 'spkTranslated'],
];
let navigation;

function draw(s) {
  const playback = s.playback && typeof s.playback === 'object' ? s.playback : {};
  const locked = typeof s.conversationMode === 'string' && s.conversationMode !== 'none';
  for (const [id, key] of routing) {
    $(id).checked = playback[key] === true;
    $(id).disabled = locked;
  }
  const account = currentAccount();
  setText('#settings-account', account ? `${account.user} · ${account.org}` : '未登录');
}

// The stored start options, when the screen is opened: later states leave what the user is editing alone.
function drawOptions(s) {
  const options = s.startOptions && typeof s.startOptions === 'object' ? s.startOptions : {};
  $('#settings-retain-text').checked = options.retain_text !== false;
  $('#settings-requested-minutes').value =
    typeof options.requested_seconds === 'number' ? String(Math.round(options.requested_seconds / 60)) : '';
}

async function saveOptions() {
  const account = currentAccount();
  if (!account) throw new Error('请先登录企业账号');
  const options = { retain_text: $('#settings-retain-text').checked };
  const minutes = $('#settings-requested-minutes').value.trim();
  if (minutes) {
    const value = Number(minutes);
    if (!Number.isInteger(value) || value < 1 || value > 240) throw new Error('申请时长须为 1 至 240 分钟');
    options.requested_seconds = value * 60;
  } else {
    options.requested_seconds = null;
  }
  await headset('setStartOptionsAsync', account.user, account.org, JSON.stringify(options));
  notice('选项已保存', 'info');
}

export function init(nav) {
  navigation = nav;
  watch(draw);
  setText('#settings-center', center());
  for (const [id] of routing) {
    $(id).addEventListener('change', () => act(null, async () => {
      try {
        await headset('setPlaybackAsync', ...routing.map(([box]) => $(box).checked));
      } finally {
        update(await headset('getSnapshotAsync'));
      }
    }));
  }
  onClick('#settings-save-options', () => act('#settings-save-options', saveOptions));
  onClick('#settings-signout', () => act('#settings-signout', async () => {
    await headset('shutdownAsync');
    await forget();
    update(await headset('getSnapshotAsync'));
    clearNotice();
    navigation.show('signin');
  }));
  onClick('#settings-exit', () => act('#settings-exit', () => call('app.exit', {})));
}

export function entered() {
  draw(state());
  drawOptions(state());
  headset('getCapabilitiesAsync').then((c) => {
    setText('#settings-version', `功能 ${c.featureVersion ?? '-'} · 协议 ${c.protocolVersion ?? '-'}`);
  }).catch(() => {});
}
