// A loopback stand-in for the community's hosted database: the PostgREST subset the page
// uses (select with eq/or filters, order, limit; insert), with CORS for the page's origin.
import http from 'node:http';

const TABLES = ['community_posts', 'community_messages'];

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

export async function startFakeCommunityDb({ key }) {
  const rows = { community_posts: [], community_messages: [] };
  const requests = [];
  let nextId = 1;
  const server = http.createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': 'apikey, authorization, content-type, prefer',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    };
    if (req.method === 'OPTIONS') { res.writeHead(204, cors); res.end(); return; }
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      const table = url.pathname.replace(/^\//, '');
      requests.push({ method: req.method, path: req.url, headers: req.headers, body });
      const send = (status, value) => {
        res.writeHead(status, { ...cors, 'Content-Type': 'application/json' });
        res.end(value === undefined ? '' : JSON.stringify(value));
      };
      if (req.headers.apikey !== key) return send(401, { message: 'Invalid API key' });
      if (!TABLES.includes(table)) return send(404, { message: 'no such table' });
      try {
        if (req.method === 'POST') {
          const row = JSON.parse(body);
          rows[table].push({ id: nextId++, created_at: new Date(Date.now() + nextId).toISOString(), ...row });
          return send(201);
        }
        let list = [...rows[table]];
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
  return {
    url: 'http://127.0.0.1:' + server.address().port,
    rows,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}
