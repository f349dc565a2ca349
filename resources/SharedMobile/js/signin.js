// Sign-in: the account (user, organisation, access token) for this run's web
// centre, typed in or taken from a WeChat sign-in.
import { call, center, headset } from './bridge.js';
import { setAccount } from './centre.js';
import { update, state } from './state.js';
import { $, act, clearNotice, notice, onClick } from './ui.js';

const storageKey = 'quorvane.account';
let navigation;

async function readStored() {
  try {
    const text = await call('storage.get', { key: storageKey });
    const stored = text ? JSON.parse(text) : null;
    if (stored && typeof stored.user === 'string' && typeof stored.org === 'string' && typeof stored.token === 'string') {
      return stored;
    }
  } catch {
    // nothing usable stored
  }
  return null;
}

// After a reload of the page while the account is still signed in, carries on with it.
export async function restore() {
  const stored = await readStored();
  if (!stored) return false;
  $('#signin-user').value = stored.user;
  $('#signin-org').value = stored.org;
  $('#signin-token').value = stored.token;
  if (state().ready !== true) return false;
  setAccount(stored);
  return true;
}

export async function signIn(user, org, token) {
  update(await headset('configureAsync', user, org, center(), token));
  const account = { user, org, token };
  setAccount(account);
  // The page storage lives in the system keychain.
  await call('storage.set', { key: storageKey, value: JSON.stringify(account) }).catch(() => {});
  clearNotice();
  navigation.show('translate');
}

export async function forget() {
  setAccount(null);
  $('#signin-token').value = '';
  await call('storage.remove', { key: storageKey }).catch(() => {});
}

const text = (value) => (typeof value === 'string' || typeof value === 'number' ? String(value) : '');

async function wechat() {
  const result = await call('wechat.login', {});
  if (result === null) return;  // cancelled
  const user = result.user && typeof result.user === 'object' ? result.user : {};
  const id = text(user.id ?? user.user_id ?? user.userId ?? user.username);
  const org = text(user.org_id ?? user.orgId ?? user.org) || $('#signin-org').value.trim();
  if (id) $('#signin-user').value = id;
  if (org) $('#signin-org').value = org;
  $('#signin-token').value = text(result.token);
  if (id && org && result.token) {
    await signIn(id, org, text(result.token));
  } else {
    notice('微信已授权，请填写企业后登录', 'info');
  }
}

export function init(nav) {
  navigation = nav;
  $('#signin-center').textContent = center();
  $('#signin-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const user = $('#signin-user').value.trim();
    const org = $('#signin-org').value.trim();
    const token = $('#signin-token').value.trim();
    if (!user || !org || !token) {
      notice('请填写用户、企业和访问令牌');
      return;
    }
    act('#signin-submit', () => signIn(user, org, token));
  });
  onClick('#signin-wechat', () => act('#signin-wechat', wechat));
}
