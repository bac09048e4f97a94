// The community's access rules, as two signed-in users (A, B) and as the bare public key:
// once in a real PostgreSQL running web/community.sql, once against the fake hosted
// database the browser tests use, from the same table of steps, so the fake cannot drift
// from the rules it stands in for.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeCommunityDb } from './fake_community_db.mjs';

const post = (author, content, more = {}) => ({
  author_id: author, author_name: 'n', content, trade_signal: null, likes_count: 0, comments_count: 0, ...more,
});
const message = (sender, receiver, text) => ({ sender_id: sender, sender_name: 'n', receiver_id: receiver, text, read: false });
/** A trade signal whose text, as PostgreSQL writes it ({"pad": "..."}), is `bytes` long. */
const signalOf = (bytes, letter = 'x') => ({ pad: letter.repeat((bytes - 11) / Buffer.byteLength(letter)) });
// Every character that the page's trim() takes away.
const BLANK = ' \t\n\v\f\r\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\ufeff';

// "A", "B" and "C" in a row stand for those users' ids; C never signs in. A step is done
// in order, as `as`; `expect` is "ok", "denied" (no privilege), "rls" (the row is refused
// by a policy), "check" (it is out of bounds) or, for a read, the posts' contents or the
// messages' texts it sees; `name` names a row whose text does not say what it is.
const STEPS = [
  { as: 'anon', insert: 'community_posts', row: post('A', 'by the key'), expect: 'denied' },
  { as: 'anon', insert: 'community_messages', row: message('A', 'B', 'by the key'), expect: 'denied' },
  { as: 'A', insert: 'community_posts', row: post('A', 'post by A'), expect: 'ok' },
  { as: 'A', insert: 'community_posts', row: post('B', 'post as B'), expect: 'rls' },
  { as: 'B', insert: 'community_posts', row: post('B', 'post by B'), expect: 'ok' },
  { as: 'A', insert: 'community_messages', row: message('A', 'B', 'A to B'), expect: 'ok' },
  { as: 'A', insert: 'community_messages', row: message('B', 'A', 'as B to A'), expect: 'rls' },
  { as: 'A', insert: 'community_messages', row: message('C', 'B', 'as C to B'), expect: 'rls' },
  { as: 'B', insert: 'community_messages', row: message('B', 'A', 'B to A'), expect: 'ok' },
  { as: 'B', insert: 'community_messages', row: message('B', 'C', 'B to C'), expect: 'ok' },
  { as: 'anon', read: 'community_posts', expect: 'denied' },
  { as: 'anon', read: 'community_messages', expect: 'denied' },
  { as: 'A', read: 'community_posts', expect: ['post by A', 'post by B'] },
  { as: 'B', read: 'community_posts', expect: ['post by A', 'post by B'] },
  { as: 'A', read: 'community_messages', expect: ['A to B', 'B to A'] },
  { as: 'B', read: 'community_messages', expect: ['A to B', 'B to A', 'B to C'] },
  { as: 'A', update: 'community_posts', expect: 'denied' },
  { as: 'B', update: 'community_messages', expect: 'denied' },
  { as: 'A', delete: 'community_posts', expect: 'denied' },
  { as: 'B', delete: 'community_messages', expect: 'denied' },
  // What a client may write: the bounds, and rows at them.
  { as: 'A', insert: 'community_posts', row: post('A', 'signal of 1 KiB', { trade_signal: signalOf(1024) }), expect: 'ok' },
  { as: 'A', insert: 'community_posts', row: post('A', 'signal over 1 KiB', { trade_signal: signalOf(1025) }), expect: 'check' },
  { as: 'A', insert: 'community_posts', row: post('A', 'signal over 1 KiB in bytes, not in letters', { trade_signal: signalOf(1027, 'é') }), expect: 'check' },
  { as: 'A', insert: 'community_posts', row: post('A', 'signal as a list', { trade_signal: [1] }), expect: 'check' },
  { as: 'A', insert: 'community_posts', row: post('A', BLANK), name: 'blank', expect: 'check' },
  { as: 'A', insert: 'community_posts', row: post('A', BLANK + '.'), name: 'blanks and a dot', expect: 'ok' },
  { as: 'A', insert: 'community_posts', row: post('A', 'blank name', { author_name: BLANK }), expect: 'check' },
  { as: 'A', insert: 'community_posts', row: post('A', 'empty name', { author_name: '' }), expect: 'check' },
  { as: 'A', insert: 'community_posts', row: post('A', 'name of 64', { author_name: 'é'.repeat(64) }), expect: 'ok' },
  { as: 'A', insert: 'community_posts', row: post('A', 'name of 65', { author_name: 'n'.repeat(65) }), expect: 'check' },
  { as: 'A', insert: 'community_posts', row: post('A', 'avatar of 13 bytes', { author_avatar: '🧙‍♂️' }), expect: 'ok' },
  { as: 'A', insert: 'community_posts', row: post('A', 'avatar of 5 letters, 20 bytes', { author_avatar: '🚀🚀🚀🚀🚀' }), expect: 'check' },
  { as: 'A', insert: 'community_messages', row: message('A', 'B', BLANK), name: 'blank', expect: 'check' },
  { as: 'A', insert: 'community_messages', row: message('A', 'B', BLANK + '?'), name: 'blanks and a question mark', expect: 'ok' },
];

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const TEXT = { community_posts: 'content', community_messages: 'text' };
const label = (s) => `${s.as} ${Object.keys(s).find((k) => !['as', 'row', 'name', 'expect'].includes(k))} ` +
  `${s.insert ?? s.read ?? s.update ?? s.delete}${s.row ? ' "' + (s.name ?? s.row.content ?? s.row.text) + '"' : ''}: ${[s.expect].flat().join(', ')}`;
/** Each step whose answer differs from the one it expects, with that answer. */
const differing = (answers) => STEPS.flatMap((s, i) => (JSON.stringify(answers[i]) === JSON.stringify(s.expect) ? [] : [`${label(s)} (got ${answers[i]})`]));
const withIds = (row, ids) => Object.fromEntries(Object.entries(row).map(([k, v]) => [k, ids[v] ?? v]));

// ---- PostgreSQL ----

// Debian keeps the server programs out of PATH, one folder per major version.
const PG_BIN = process.env.KORVEX_PG_BIN ?? (() => {
  const versions = fs.existsSync('/usr/lib/postgresql') ? fs.readdirSync('/usr/lib/postgresql').filter((v) => /^\d+$/.test(v)) : [];
  return path.join('/usr/lib/postgresql', String(Math.max(...versions.map(Number), 15)), 'bin');
})();
const PG_IDS = { A: '6f1c0b6e-1111-4a53-9a3e-0000000000a1', B: '6f1c0b6e-2222-4a53-9a3e-0000000000b2', C: '6f1c0b6e-3333-4a53-9a3e-0000000000c3' };

// What the provider has before any project SQL runs: the two request roles, which get
// every new table of "public" by default, and auth.uid() reading the token's subject.
const PROVIDER = `
create role anon nologin;
create role authenticated nologin;
grant usage on schema public to anon, authenticated;
alter default privileges in schema public grant all on tables to anon, authenticated;
alter default privileges in schema public grant all on sequences to anon, authenticated;
create schema auth;
grant usage on schema auth to anon, authenticated;
create function auth.uid() returns uuid language sql stable as $$
  select nullif(current_setting('request.jwt.claims', true)::jsonb ->> 'sub', '')::uuid
$$;
`;

const literal = (v) => (v === null ? 'null' : typeof v === 'string' ? `'${v.replace(/'/g, "''")}'`
  : typeof v === 'object' ? literal(JSON.stringify(v)) + '::jsonb' : String(v));

function sqlOf(step) {
  const claims = step.as === 'anon' ? { role: 'anon' } : { role: 'authenticated', sub: PG_IDS[step.as] };
  const prelude = `set local role ${step.as === 'anon' ? 'anon' : 'authenticated'};\n` +
    `select set_config('request.jwt.claims', ${literal(JSON.stringify(claims))}, true);\n`;
  let body;
  if (step.insert) {
    const row = withIds(step.row, PG_IDS);
    body = `insert into ${step.insert} (${Object.keys(row).join(', ')}) values (${Object.values(row).map(literal).join(', ')});`;
  } else if (step.read) {
    body = `select coalesce(json_agg(${TEXT[step.read]} order by ${TEXT[step.read]}), '[]') from ${step.read};`;
  } else if (step.update) {
    body = `update ${step.update} set ${TEXT[step.update]} = 'changed';`;
  } else {
    body = `delete from ${step.delete};`;
  }
  return `begin;\n${prelude}${body}\ncommit;\n`;
}

describe('access rules in PostgreSQL', () => {
  let dir, psql;
  const runAs = (cmd, args, opts = {}) => {
    // The server refuses to run as root: a root test run hands it to the package's user.
    const [c, a] = process.getuid?.() === 0 ? ['runuser', ['-u', 'postgres', '--', cmd, ...args]] : [cmd, args];
    return spawnSync(c, a, { encoding: 'utf8', ...opts });
  };
  const must = (r, what) => assert.equal(r.status, 0, `${what}: ${r.stderr}${r.stdout}`);

  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvex-pg-'));
    if (process.getuid?.() === 0) {
      const id = (flag) => Number(spawnSync('id', [flag, 'postgres'], { encoding: 'utf8' }).stdout);
      fs.chownSync(dir, id('-u'), id('-g'));
    }
    const data = path.join(dir, 'data');
    must(runAs(path.join(PG_BIN, 'initdb'), ['-D', data, '-U', 'korvex', '-A', 'trust', '-E', 'UTF8', '--locale=C', '--no-sync']), 'initdb');
    // A private socket in the temporary folder and no TCP port at all.
    fs.appendFileSync(path.join(data, 'postgresql.conf'),
      `listen_addresses = ''\nunix_socket_directories = '${dir}'\nfsync = off\n`);
    must(runAs(path.join(PG_BIN, 'pg_ctl'), ['-D', data, '-l', path.join(dir, 'server.log'), '-w', 'start']), 'pg_ctl start');
    psql = (sql) => spawnSync('psql', ['-h', dir, '-U', 'korvex', '-d', 'postgres', '-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-f', '-'],
      { input: sql, encoding: 'utf8' });
    must(psql(PROVIDER), 'provider stand-ins');
    const schema = fs.readFileSync(path.join(ROOT, 'web/community.sql'), 'utf8');
    must(psql(schema), 'community.sql');
    must(psql(schema), 'community.sql run a second time');
  });

  after(() => {
    if (!dir) return;
    runAs(path.join(PG_BIN, 'pg_ctl'), ['-D', path.join(dir, 'data'), '-m', 'immediate', '-w', 'stop']);
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('each user reads all posts and only its own messages, and adds rows only as itself and in bounds', () => {
    const answers = [];
    for (const step of STEPS) {
      const r = psql(sqlOf(step));
      const out = r.status === 0 ? (step.read ? JSON.parse(r.stdout.trim().split('\n').pop()) : 'ok')
        : /new row violates row-level security policy/.test(r.stderr) ? 'rls'
          : /permission denied for table/.test(r.stderr) ? 'denied'
            : /violates check constraint/.test(r.stderr) ? 'check' : 'error: ' + r.stderr;
      answers.push(out);
    }
    assert.deepEqual(differing(answers), []);
  });

  it('neither role reads or advances the id sequences, which the rows take their ids from all the same', () => {
    for (const role of ['anon', 'authenticated']) {
      for (const seq of ['community_posts_id_seq', 'community_messages_id_seq']) {
        for (const sql of [`select nextval('${seq}')`, `select last_value from ${seq}`]) {
          const r = psql(`begin; set local role ${role}; ${sql}; commit;`);
          assert.match(r.stderr, /permission denied for sequence/, `${role}: ${sql}`);
        }
      }
    }
  });

  it('a run over rows from before a bound keeps them and the bound', () => {
    const oversized = `insert into community_posts (author_id, author_name, content, trade_signal)
      values ('${PG_IDS.A}', ' ', 'older row', jsonb_build_object('pad', repeat('x', 2000)));`;
    must(psql(`alter table community_posts drop constraint community_posts_trade_signal_check,
      drop constraint community_posts_author_name_check; ${oversized}`), 'a row from before the bounds');
    must(psql(fs.readFileSync(path.join(ROOT, 'web/community.sql'), 'utf8')), 'community.sql over it');
    assert.equal(psql("select count(*) from community_posts where content = 'older row'").stdout.trim(), '1');
    assert.match(psql(oversized).stderr, /violates check constraint/);
  });

  it('a signed-in role without a subject reads no message and adds nothing', () => {
    const r = psql(`begin; set local role authenticated;
      select count(*) from community_messages;
      insert into community_posts (author_id, author_name, content) values ('x', 'n', 'x'); commit;`);
    assert.match(r.stdout, /^0$/m);
    assert.match(r.stderr, /new row violates row-level security policy/);
  });
});

// ---- the fake hosted database ----

describe('access rules in the fake hosted database', () => {
  const KEY = 'policy-public-key';
  let db;
  const users = {};
  before(async () => {
    db = await startFakeCommunityDb({ key: KEY });
    for (const u of ['A', 'B']) {
      const res = await fetch(db.auth + '/signup', { method: 'POST', headers: { apikey: KEY, 'Content-Type': 'application/json' }, body: '{}' });
      const s = await res.json();
      users[u] = { id: s.user.id, token: s.access_token };
    }
    users.C = { id: crypto.randomUUID() };
  });
  after(() => db?.close());

  it('gives each step the answer PostgREST gives for it', async () => {
    const ids = Object.fromEntries(Object.entries(users).map(([u, v]) => [u, v.id]));
    const answers = [];
    for (const step of STEPS) {
      const token = step.as === 'anon' ? KEY : users[step.as].token;
      const headers = { apikey: KEY, Authorization: 'Bearer ' + token, 'Content-Type': 'application/json', Prefer: 'return=minimal' };
      const table = step.insert ?? step.read ?? step.update ?? step.delete;
      const method = step.insert ? 'POST' : step.read ? 'GET' : step.update ? 'PATCH' : 'DELETE';
      const body = step.insert ? JSON.stringify(withIds(step.row, ids)) : step.update ? '{"content":"changed"}' : undefined;
      const res = await fetch(`${db.url}/${table}${step.insert ? '' : '?select=*'}`, { method, headers, body });
      const answer = await res.text();
      let out;
      if (res.ok) {
        out = step.read ? JSON.parse(answer).map((r) => r[TEXT[table]]).sort() : 'ok';
      } else {
        const { code, message: text } = JSON.parse(answer);
        if (code === '23514') {
          assert.equal(res.status, 400, label(step));
          out = 'check';
        } else {
          assert.equal(code, '42501', label(step));
          assert.equal(res.status, step.as === 'anon' ? 401 : 403, label(step));
          out = /row-level security/.test(text) ? 'rls' : 'denied';
        }
      }
      answers.push(out);
    }
    assert.deepEqual(differing(answers), []);
  });

  it('refuses an unknown or expired token and takes each refresh token once', async () => {
    const headers = (token) => ({ apikey: KEY, Authorization: 'Bearer ' + token });
    assert.equal((await fetch(db.url + '/community_posts', { headers: headers('forged') })).status, 401);
    db.sessionSeconds = 0;
    const signup = await (await fetch(db.auth + '/signup', { method: 'POST', headers: { apikey: KEY }, body: '{}' })).json();
    const expired = await fetch(db.url + '/community_posts', { headers: headers(signup.access_token) });
    assert.deepEqual([expired.status, (await expired.json()).message], [401, 'JWT expired']);
    db.sessionSeconds = 3600;
    const refresh = () => fetch(db.auth + '/token?grant_type=refresh_token', {
      method: 'POST', headers: { apikey: KEY, 'Content-Type': 'application/json' }, body: JSON.stringify({ refresh_token: signup.refresh_token }),
    });
    const fresh = await (await refresh()).json();
    assert.equal(fresh.user.id, signup.user.id);
    assert.equal((await fetch(db.url + '/community_posts', { headers: headers(fresh.access_token) })).status, 200);
    assert.equal((await refresh()).status, 400);
  });
});
