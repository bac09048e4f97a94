// A loopback stand-in for the community's hosted database, laid out as the provider's is:
// the auth service under /auth/v1 (anonymous sign-up, refresh) and the PostgREST subset
// the page uses under /rest/v1 (select with eq/or filters, order, limit; insert), with
// CORS for the page's origin. It applies web/community.sql's rules from the bearer token:
// the bare public key reads and adds nothing; a signed-in user reads every post and only
// the messages it sent or got, and adds rows only under its own id and within the bounds.
import crypto from 'node:crypto';
import http from 'node:http';

// The column that names the acting user in each table's new rows.
const OWNER = { community_posts: 'author_id', community_messages: 'sender_id' };

function unquote(v) {
  const s = decodeURIComponent(v);
  if (s.startsWith('"') && s.endsWith('"')) return s.slice(1, -1).replace(/\\(.)/g, '$1');
  return s;
}

// Splits "a,b(c,d),e" at top-level commas, honouring quotes.
function splitTop(s) {
  const out = [];
  let depth = 0, quoted = false, cur = '';
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (quoted) {
      cur += c;
      if (c === '\\') cur += s[++i];
      else if (c === '"') quoted = false;
      continue;
    }
    if (c === '"') quoted = true;
    if (c === '(') depth++;
    if (c === ')') depth--;
    if (c === ',' && depth === 0) { out.push(cur); cur = ''; continue; }
    cur += c;
  }
  out.push(cur);
  return out;
}

function condition(expr) {
  const m = /^(and|or)\((.*)\)$/.exec(expr);
  if (m) {
    const parts = splitTop(m[2]).map(condition);
    return m[1] === 'and' ? (r) => parts.every((p) => p(r)) : (r) => parts.some((p) => p(r));
  }
  const [col, op, ...rest] = expr.split('.');
  const value = unquote(rest.join('.'));
  if (op !== 'eq') throw new Error('unsupported operator ' + op);
  return (r) => String(r[col]) === value;
}

/** A jsonb value's text as PostgreSQL writes it: shorter keys first, ": " and ", " between. */
function jsonbText(v) {
  if (Array.isArray(v)) return '[' + v.map(jsonbText).join(', ') + ']';
  if (!v || typeof v !== 'object') return JSON.stringify(v);
  const keys = Object.keys(v).map((k) => Buffer.from(k)).sort((a, b) => a.length - b.length || Buffer.compare(a, b)).map(String);
  return '{' + keys.map((k) => JSON.stringify(k) + ': ' + jsonbText(v[k])).join(', ') + '}';
}

// The bounds of web/community.sql that a client can reach, by its constraint names.
const letters = (s) => [...s].length;
const filled = (s) => typeof s === 'string' && s.trim() !== '';
const CHECKS = {
  community_posts: {
    community_posts_author_name_check: (r) => filled(r.author_name) && letters(r.author_name) <= 64,
    community_posts_author_avatar_check: (r) => r.author_avatar == null || Buffer.byteLength(String(r.author_avatar)) <= 16,
    community_posts_content_check: (r) => filled(r.content) && letters(r.content) <= 4000,
    community_posts_trade_signal_check: (r) => r.trade_signal == null
      || (typeof r.trade_signal === 'object' && !Array.isArray(r.trade_signal) && Buffer.byteLength(jsonbText(r.trade_signal)) <= 1024),
  },
  community_messages: {
    community_messages_text_check: (r) => filled(r.text) && letters(r.text) <= 4000,
  },
};

/** Row-level security for reads: what `uid` may see of `table`. */
function visible(table, uid) {
  return table === 'community_messages' ? (r) => r.sender_id === uid || r.receiver_id === uid : () => true;
}

/**
 * `sessionSeconds`: the lifetime of the access tokens it hands out. Every access token
 * stays accepted until the server's clock passes it; each refresh token works once.
 * `refreshDelayMs`: how long a renewal waits for its answer, so that renewals running at
 * once overlap (each request notes whether it came while another was waiting).
 */
export async function startFakeCommunityDb({ key, sessionSeconds = 3600 }) {
  const rows = { community_posts: [], community_messages: [] };
  const requests = [];
  const access = new Map(); // token -> { uid, expiresAt (ms) }
  const refresh = new Map(); // token -> uid
  let nextId = 1;
  let renewing = 0;

  const issue = (uid) => {
    const token = 'at-' + crypto.randomBytes(12).toString('hex');
    const refreshToken = 'rt-' + crypto.randomBytes(12).toString('hex');
    const expiresAt = Date.now() + fake.sessionSeconds * 1000;
    access.set(token, { uid, expiresAt });
    refresh.set(refreshToken, uid);
    return {
      access_token: token, token_type: 'bearer', expires_in: fake.sessionSeconds,
      expires_at: Math.floor(expiresAt / 1000), refresh_token: refreshToken,
      user: { id: uid, aud: 'authenticated', role: 'authenticated', is_anonymous: true },
    };
  };

  const server = http.createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': 'apikey, authorization, content-type, prefer, x-client-info',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    };
    if (req.method === 'OPTIONS') { res.writeHead(204, cors); res.end(); return; }
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      const entry = { method: req.method, path: req.url, headers: req.headers, body };
      requests.push(entry);
      const send = (status, value) => {
        res.writeHead(status, { ...cors, 'Content-Type': 'application/json' });
        res.end(value === undefined ? '' : JSON.stringify(value));
      };
      if (req.headers.apikey !== key) return send(401, { message: 'Invalid API key' });

      if (url.pathname === '/auth/v1/signup' && req.method === 'POST') {
        return send(200, issue(crypto.randomUUID()));
      }
      if (url.pathname === '/auth/v1/token' && req.method === 'POST' && url.searchParams.get('grant_type') === 'refresh_token') {
        let given;
        try { given = JSON.parse(body).refresh_token; } catch { given = undefined; }
        const uid = refresh.get(given);
        refresh.delete(given);
        // Whether another renewal was still waiting for its answer when this one came.
        entry.overlapping = renewing > 0;
        renewing++;
        const answer = uid ? [200, issue(uid)] : [400, { error: 'invalid_grant', error_description: 'Invalid Refresh Token: Refresh Token Not Found' }];
        setTimeout(() => { renewing--; send(...answer); }, fake.refreshDelayMs);
        return undefined;
      }

      const table = url.pathname.replace(/^\/rest\/v1\//, '');
      if (!(table in rows)) return send(404, { message: 'no such table' });
      const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '')?.[1];
      let uid;
      if (bearer !== key) {
        const s = access.get(bearer);
        if (!s) return send(401, { code: 'PGRST301', message: 'JWT could not be decoded' });
        if (s.expiresAt <= Date.now()) return send(401, { code: 'PGRST303', message: 'JWT expired' });
        uid = s.uid;
      }
      // PostgREST answers a refused privilege with 401 to the public role, 403 to a user.
      const denied = () => send(uid ? 403 : 401, { code: '42501', message: 'permission denied for table ' + table });
      if (!uid || (req.method !== 'GET' && req.method !== 'POST')) return denied();
      try {
        if (req.method === 'POST') {
          const row = JSON.parse(body);
          if (row[OWNER[table]] !== uid) {
            return send(403, { code: '42501', message: `new row violates row-level security policy for table "${table}"` });
          }
          const broken = Object.keys(CHECKS[table]).find((name) => !CHECKS[table][name](row));
          if (broken) {
            return send(400, { code: '23514', message: `new row for relation "${table}" violates check constraint "${broken}"` });
          }
          rows[table].push({ id: nextId++, created_at: new Date(Date.now() + nextId).toISOString(), ...row });
          return send(201);
        }
        let list = rows[table].filter(visible(table, uid));
        const raw = req.url.split('?')[1] ?? '';
        for (const pair of raw.split('&')) {
          const [k, v = ''] = pair.split('=');
          if (k === 'or') { const c = condition('or' + decodeURIComponent(v)); list = list.filter(c); }
          else if (k === 'order') {
            const [col, dir] = decodeURIComponent(v).split('.');
            list.sort((a, b) => (a[col] < b[col] ? -1 : a[col] > b[col] ? 1 : 0) * (dir === 'desc' ? -1 : 1));
          } else if (k === 'limit') list = list.slice(0, Number(v));
          else if (k !== 'select' && k !== '') {
            const c = condition(k + '.' + decodeURIComponent(v));
            list = list.filter(c);
          }
        }
        return send(200, list);
      } catch (e) {
        return send(400, { message: String(e.message) });
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = 'http://127.0.0.1:' + server.address().port;
  const fake = {
    /** The REST root, as the page is configured with it. */
    url: origin + '/rest/v1',
    auth: origin + '/auth/v1',
    sessionSeconds,
    refreshDelayMs: 0,
    rows,
    requests,
    /** The user id an access token stands for. */
    userOf: (token) => access.get(token)?.uid,
    close: () => new Promise((r) => server.close(r)),
  };
  return fake;
}
