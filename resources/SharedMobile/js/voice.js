// The voice sample: record on the computer's microphone, grade, play, upload.
import { headset, on } from './bridge.js';
import { $, act, metrics, notice, onClick, setText } from './ui.js';

const states = { empty: '未录制', recording: '录制中', ready: '已录制', playing: '试听中', uploading: '上传中' };
const issues = {
  too_short: '太短（至少 5 秒）',
  too_long: '太长（最多 20 秒）',
  too_quiet: '声音太小',
  clipping: '声音过大，有削波',
  insufficient_activity: '说话太少',
};

let sample = { state: 'empty' };

function read(text) {
  try {
    const value = JSON.parse(text);
    return value && typeof value === 'object' ? value : null;
  } catch {
    return null;
  }
}

const db = (v) => (typeof v === 'number' ? `${v.toFixed(1)} dBFS` : '');
const share = (v) => (typeof v === 'number' ? `${(v * 100).toFixed(1)}%` : '');

function draw() {
  const s = sample.state;
  setText('#voice-state', states[s] ?? s);
  $('#voice-state').dataset.state = s;
  const progress = $('#voice-progress');
  progress.value = sample.targetMs > 0 ? Math.min(1, (sample.elapsedMs ?? 0) / sample.targetMs) : (s === 'empty' ? 0 : 1);
  setText('#voice-message', sample.message || '');
  const busy = s === 'recording' || s === 'playing' || s === 'uploading';
  $('#voice-record').disabled = busy;
  $('#voice-play').disabled = busy || s === 'empty';
  $('#voice-upload').disabled = busy || s === 'empty';
  const q = sample.quality;
  if (q && typeof q === 'object') {
    const problems = Array.isArray(q.issues) ? q.issues.map((i) => issues[i] ?? i) : [];
    setText('#voice-verdict', q.acceptable === true ? '样本合格，可以上传' : `样本不合格：${problems.join('、')}`);
    $('#voice-verdict').dataset.acceptable = String(q.acceptable === true);
    metrics($('#voice-quality'), [
      ['时长', typeof q.durationMs === 'number' ? `${(q.durationMs / 1000).toFixed(1)} 秒` : ''],
      ['平均音量', db(q.rmsDbfs)],
      ['峰值', db(q.peakDbfs)],
      ['削波', share(q.clippedFraction)],
      ['说话占比', share(q.activeFraction)],
    ]);
  } else {
    setText('#voice-verdict', '录制后显示评估结果');
    delete $('#voice-verdict').dataset.acceptable;
    metrics($('#voice-quality'), []);
  }
}

function take(text) {
  const value = read(text);
  if (!value) return;
  sample = value;
  draw();
}

export function init() {
  on('headset.voiceSample', (payload) => take(payload.json));
  onClick('#voice-record', () => act('#voice-record', () => headset('recordVoiceSampleAsync', $('#voice-seconds').value)));
  onClick('#voice-play', () => act('#voice-play', () => headset('playVoiceSampleAsync')));
  onClick('#voice-clear', () => act('#voice-clear', () => headset('clearVoiceSampleAsync')));
  onClick('#voice-upload', () => act('#voice-upload', async () => {
    const name = $('#voice-name').value.trim();
    if (!name) {
      notice('请填写音色名称');
      return;
    }
    const receipt = await headset('uploadVoiceSampleAsync', name, $('#voice-consent').checked ? 'true' : 'false');
    setText('#voice-receipt', `已上传：${receipt}`);
  }));
  draw();
}

export function entered() {
  headset('getVoiceSampleAsync').then(take).catch((error) => notice(error.message));
}
