// Requests to the web centre's API, sent through the desktop's HTTP proxy
// with the signed-in account.
import { call, center } from './bridge.js';

let account = null;  // {user, org, token}

export const setAccount = (value) => { account = value; };
export const currentAccount = () => account;

export async function request(path, { method = 'GET', body } = {}) {
  if (!account) throw new Error('请先登录企业账号');
  const headers = { Authorization: `Bearer ${account.token}`, 'X-Org-ID': account.org, 'X-AI-Consent': '1' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const reply = await call('http.request', {
    url: center() + path,
    method,
    headers,
    body: body === undefined ? '' : JSON.stringify(body),
  });
  let data = null;
  try {
    data = reply.body ? JSON.parse(reply.body) : null;
  } catch {
    data = null;
  }
  if (reply.status === 401) throw new Error('登录已过期，请重新登录');
  if (reply.status === 403) throw new Error('企业已停用此功能，请联系管理员');
  if (reply.status < 200 || reply.status > 299) {
    const text = typeof data?.message === 'string' ? data.message : '';
    throw new Error(text || `企业中心暂不可用（${reply.status}），请稍后重试`);
  }
  if (data === null || typeof data !== 'object') throw new Error('企业中心的回复无法识别');
  return data;
}
