// The relay over loopback: the real binary, spoken to with nostr-tools and
// with raw WebSocket frames where the library would hide the wire.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { NegentropyStorage, SyncSession } from '@nostr-dev-kit/sync';
import { EventEmitter } from 'node:events';

useWebSocketImplementation(WebSocket);

const binary = process.env.MORVELIN_HOST_BINARY;
const ownerSecret = Uint8Array.from(Buffer.from('11'.repeat(32), 'hex'));
const owner = getPublicKey(ownerSecret);
const hostSecret = '22'.repeat(32);

let host;
let dataDir;
let port;
let url;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

async function waitForPort(p, ms = 10000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(p, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the host did not start listening');
}

before(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'morvelin-e2e-'));
  port = await freePort();
  url = `ws://127.0.0.1:${port}`;
  host = spawn(binary, [], {
    env: {
      ...process.env,
      DATA_DIR: dataDir, PORT: String(port), BIND: '127.0.0.1',
      TOR: 'off', TUNNEL: 'off', PARTY_URL: 'off', DIRECTORY: 'off', STATUS: 'off',
      PEERS: ',', OWNER_PUBKEYS: owner, HOST_SECRET: hostSecret,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  host.stdout.resume();
  host.stderr.resume();
  await waitForPort(port);
});

after(() => {
  host?.kill('SIGTERM');
  rmSync(dataDir, { recursive: true, force: true });
});

// A record that any key may publish: its own join request.
function joinRecord(sk, content = '{}', createdAt = Math.floor(Date.now() / 1000)) {
  const pk = getPublicKey(sk);
  return finalizeEvent({
    kind: 30078, created_at: createdAt, content,
    tags: [['d', `join/${pk}`], ['c', 'join']],
  }, sk);
}

// A raw connection that collects every message it receives.
async function rawClient() {
  const ws = new WebSocket(url, { skipUTF8Validation: true });
  const inbox = [];
  const waiters = [];
  ws.on('message', (data) => {
    inbox.push(JSON.parse(data.toString()));
    waiters.splice(0).forEach((w) => w());
  });
  const closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  return {
    ws, inbox, closed,
    send: (msg) => ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg)),
    // Waits until `count` messages satisfy `pred`; returns them.
    async until(pred, count = 1, ms = 5000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const found = inbox.filter(pred);
        if (found.length >= count) return found;
        if (Date.now() > deadline) throw new Error(`timed out; got ${JSON.stringify(inbox).slice(0, 500)}`);
        await new Promise((r) => { waiters.push(r); setTimeout(r, 50); });
      }
    },
  };
}

test('plain HTTP gets the information document; OPTIONS gets 204 with CORS', async () => {
  for (const path of ['/', '/anything?x=1', '/statusx']) {
    const res = await fetch(`http://127.0.0.1:${port}${path}`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/nostr+json');
    assert.equal(res.headers.get('access-control-allow-origin'), '*');
    const text = await res.text();
    assert.ok(text.endsWith('}\n'));
    const doc = JSON.parse(text);
    assert.deepEqual(Object.keys(doc), ['checkpoint', 'description', 'limitation', 'name', 'network',
      'onion', 'protocol', 'pubkey', 'records', 'software', 'stats', 'supported_nips', 'version']);
    assert.deepEqual(Object.keys(doc.checkpoint), ['count', 'hash', 'at']);
    // The party's records without host announcements, which hosts compare.
    assert.deepEqual(Object.keys(doc.records), ['count', 'hash']);
    assert.ok(doc.records.count <= doc.checkpoint.count);
    assert.deepEqual(Object.keys(doc.stats), ['bytes', 'members', 'online', 'votes']);
    assert.deepEqual(doc.limitation, { auth_required: false, max_message_length: 65536, restricted_writes: true });
    assert.deepEqual(doc.supported_nips, [1, 11, 33, 42, 77, 78]);
    assert.equal(doc.protocol, '1');
    assert.equal(doc.software, 'morvelin-host');
    assert.equal(doc.version, '0.5.0');
    assert.match(doc.pubkey, /^[0-9a-f]{64}$/);
    assert.ok(!/\s/.test(text.slice(0, -1).replace(/"[^"]*"/g, '')), 'written compactly');
  }
  const res = await fetch(`http://127.0.0.1:${port}/`, { method: 'OPTIONS' });
  assert.equal(res.status, 204);
  assert.equal(res.headers.get('access-control-allow-origin'), '*');
  assert.equal(res.headers.get('access-control-allow-headers'), 'Accept');
  assert.equal(await res.text(), '');
});

test('the upgrade header is read without regard to case, and AUTH comes first', async () => {
  const key = Buffer.from('0123456789abcdef').toString('base64');
  const answer = await new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => {
      s.write(`GET / HTTP/1.1\r\nHost: x\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\nOrigin: http://evil.example\r\n\r\n`);
    });
    let got = Buffer.alloc(0);
    s.on('data', (d) => {
      got = Buffer.concat([got, d]);
      const text = got.toString('latin1');
      if (text.includes('\r\n\r\n') && text.includes('AUTH')) { s.destroy(); resolve(text); }
    });
    s.on('error', reject);
  });
  assert.match(answer, /^HTTP\/1\.1 101/);
  assert.doesNotMatch(answer, /permessage-deflate/i);
  assert.match(answer, /\["AUTH","[0-9a-f]{32}"\]/);

  const a = await rawClient();
  const b = await rawClient();
  const [[, ca]] = await a.until((m) => m[0] === 'AUTH');
  const [[, cb]] = await b.until((m) => m[0] === 'AUTH');
  assert.equal(a.inbox[0][0], 'AUTH');
  assert.notEqual(ca, cb);
  a.ws.close(); b.ws.close();
});

test('publish: OK texts for accepted, refused, malformed and repeated records', async () => {
  const relay = await Relay.connect(url);
  const sk = generateSecretKey();
  const ev = joinRecord(sk);
  assert.equal(await relay.publish(ev), '');
  assert.equal(await relay.publish(ev), '', 'a record held already is still accepted');

  const other = generateSecretKey();
  const stranger = finalizeEvent({ kind: 30078, created_at: Math.floor(Date.now() / 1000), content: '{}',
    tags: [['d', 'party/config'], ['c', 'party']] }, other);
  await assert.rejects(relay.publish(stranger), /blocked: only the party owner signs the party config/);

  const forged = { ...joinRecord(generateSecretKey()), content: 'changed' };
  await assert.rejects(relay.publish(forged), /invalid: bad signature/);

  const big = joinRecord(generateSecretKey(), 'x'.repeat(65537));
  big.sig = '00'.repeat(64);
  await assert.rejects(relay.publish(big), /invalid: too large/);
  relay.close();

  const raw = await rawClient();
  raw.send('not json');
  raw.send(['EVENT']);
  raw.send(['EVENT', 'not an event']);
  raw.send(['event', ev]);
  raw.send(['WHATEVER', 1]);
  raw.send(['CLOSE', 'never-opened']);
  raw.send(['REQ', 'last']);
  await raw.until((m) => m[0] === 'EOSE' && m[1] === 'last');
  assert.deepEqual(raw.inbox.slice(1), [
    ['NOTICE', 'invalid: not a Nostr message'],
    ['NOTICE', 'invalid: not a Nostr message'],
    ['NOTICE', 'invalid: bad event'],
    ['EOSE', 'last'],
  ]);
  raw.ws.close();
});

test('records sent without waiting are answered once each, in order, before what follows them', async () => {
  const raw = await rawClient();
  const sk = generateSecretKey();
  const now = Math.floor(Date.now() / 1000);
  // Versions of one name, the newest in the middle: judged in order, the
  // last one is held and the middle one stays.
  const versions = [1, 2, 0].map((v) => joinRecord(sk, JSON.stringify({ v }), now - 10 + v));
  const many = Array.from({ length: 150 }, () => joinRecord(generateSecretKey()));
  const forged = { ...joinRecord(generateSecretKey()), content: 'changed' };
  const sent = [...versions, ...many.slice(0, 100), forged, ...many.slice(100)];
  for (const ev of sent) raw.send(['EVENT', ev]);
  raw.send(['EVENT', 'not an event']);
  raw.send(['REQ', 'after', { ids: [...versions, ...many].map((e) => e.id) }]);
  await raw.until((m) => m[0] === 'EOSE' && m[1] === 'after', 1, 15000);
  const answers = raw.inbox.slice(1);
  assert.deepEqual(answers.slice(0, sent.length).map((m) => [m[0], m[1]]), sent.map((e) => ['OK', e.id]));
  const refused = answers.slice(0, sent.length).filter((m) => m[2] !== true).map((m) => m[1]);
  assert.deepEqual(refused, [forged.id]);
  assert.deepEqual(answers[sent.length], ['NOTICE', 'invalid: bad event']);
  const replayed = answers.slice(sent.length + 1, -1);
  assert.ok(replayed.every((m) => m[0] === 'EVENT' && m[1] === 'after'));
  const ids = new Set(replayed.map((m) => m[2].id));
  assert.equal(ids.size, replayed.length);
  assert.deepEqual([...ids].sort(), [versions[1], ...many].map((e) => e.id).sort());
  raw.ws.close();
});

test('subscribe: stored records, EOSE, then live push of new ones only', async () => {
  const writer = await Relay.connect(url);
  const reader = await Relay.connect(url);
  const first = joinRecord(generateSecretKey());
  await writer.publish(first);

  const received = [];
  let eose;
  const eoseSeen = new Promise((resolve) => { eose = resolve; });
  const sub = reader.subscribe([{ kinds: [30078], '#c': ['join'] }], {
    onevent: (e) => received.push(e.id),
    oneose: () => eose(),
  });
  await eoseSeen;
  assert.ok(received.includes(first.id));

  const second = joinRecord(generateSecretKey());
  await writer.publish(second);
  await writer.publish(second);
  const deadline = Date.now() + 5000;
  while (!received.includes(second.id) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(received.filter((id) => id === second.id).length, 1, 'pushed once, not again as a duplicate');
  sub.close();
  writer.close(); reader.close();
});

test('records of every frame size come back whole, many at once', async () => {
  const raw = await rawClient();
  // Frame lengths of one byte, two bytes and eight bytes on the wire.
  const sizes = [10, 300, 60000, 65536];
  const sent = sizes.map((n) => joinRecord(generateSecretKey(), JSON.stringify({ pad: 'x'.repeat(n - 10) })));
  for (const ev of sent) raw.send(['EVENT', ev]);
  await raw.until((m) => m[0] === 'OK', sent.length);
  raw.send(['REQ', 'sizes', { ids: sent.map((e) => e.id) }]);
  await raw.until((m) => m[0] === 'EOSE' && m[1] === 'sizes');
  const got = raw.inbox.filter((m) => m[0] === 'EVENT' && m[1] === 'sizes').map((m) => m[2]);
  assert.equal(got.length, sent.length);
  const fields = (e) => [e.id, e.pubkey, e.created_at, e.kind, e.tags, e.content, e.sig];
  for (const ev of sent) assert.deepEqual(fields(got.find((e) => e.id === ev.id)), fields(ev));
  raw.ws.close();
});

test('a replay longer than several slices arrives whole, in order and once, then EOSE', async () => {
  const raw = await rawClient();
  // About 720 KB: the host reads and sends it a slice at a time.
  const now = Math.floor(Date.now() / 1000);
  const sent = Array.from({ length: 12 }, (_, i) =>
    joinRecord(generateSecretKey(), JSON.stringify({ pad: 'x'.repeat(60000) }), now - 100 + i));
  for (const ev of sent) raw.send(['EVENT', ev]);
  await raw.until((m) => m[0] === 'OK', sent.length);
  raw.send(['REQ', 'long', { ids: sent.map((e) => e.id) }]);
  await raw.until((m) => m[0] === 'EOSE' && m[1] === 'long');
  const got = raw.inbox.filter((m) => m[1] === 'long');
  assert.deepEqual(got.map((m) => m[0]), [...Array(sent.length).fill('EVENT'), 'EOSE']);
  assert.deepEqual(got.slice(0, -1).map((m) => m[2].id), sent.map((e) => e.id).reverse(), 'newest first');
  raw.ws.close();
});

test('live records sent together arrive whole and in order, around the answers', async () => {
  // The host holds live records back longer the more connections it has.
  const idle = await Promise.all(Array.from({ length: 500 }, () => new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  })));
  const reader = await rawClient();
  const writer = await rawClient();
  reader.send(['REQ', 'live', { '#c': ['join'], since: Math.floor(Date.now() / 1000) }]);
  await reader.until((m) => m[0] === 'EOSE' && m[1] === 'live');
  const stored = reader.inbox.length;
  // Faster than the reader is written to alone, so that records wait and
  // go out several to a write; an answer in between goes out in its place.
  const sent = [];
  for (let i = 0; i < 60; i++) {
    const ev = joinRecord(generateSecretKey(), JSON.stringify({ i, pad: 'x'.repeat((i * 977) % 5000) }));
    sent.push(ev.id);
    writer.send(['EVENT', ev]);
    await writer.until((m) => m[0] === 'OK' && m[1] === ev.id);
    if (i % 20 === 10) reader.send(['REQ', `q${i}`, { ids: [ev.id] }]);
  }
  await reader.until((m, at) => at >= stored && m[0] === 'EVENT' && m[1] === 'live', sent.length);
  const live = reader.inbox.slice(stored).filter((m) => m[0] === 'EVENT' && m[1] === 'live').map((m) => m[2].id);
  assert.deepEqual(live, sent);
  for (const i of [10, 30, 50]) {
    await reader.until((m) => m[0] === 'EOSE' && m[1] === `q${i}`);
    assert.ok(reader.inbox.some((m) => m[0] === 'EVENT' && m[1] === `q${i}` && m[2].id === sent[i]));
  }
  reader.ws.close(); writer.ws.close();
  for (const ws of idle) ws.close();
});

test('a REQ with two filters matching the same record sends it once', async () => {
  const raw = await rawClient();
  const ev = joinRecord(generateSecretKey());
  raw.send(['EVENT', ev]);
  await raw.until((m) => m[0] === 'OK' && m[1] === ev.id);
  raw.send(['REQ', 'two', { ids: [ev.id] }, { authors: [ev.pubkey] }, 'not a filter']);
  await raw.until((m) => m[0] === 'EOSE' && m[1] === 'two');
  assert.equal(raw.inbox.filter((m) => m[0] === 'EVENT' && m[1] === 'two').length, 1);
  raw.ws.close();
});

test('AUTH: this connection\'s challenge within 600 s succeeds; anything else fails', async () => {
  const raw = await rawClient();
  const [[, challenge]] = await raw.until((m) => m[0] === 'AUTH');
  const sk = generateSecretKey();
  const now = Math.floor(Date.now() / 1000);
  const auth = (tags, createdAt = now, kind = 22242) => finalizeEvent({ kind, created_at: createdAt, tags, content: '' }, sk);
  const cases = [
    // A few seconds inside the window: the host's clock may have moved on.
    [auth([['challenge', challenge]], now - 595), true],
    [auth([['challenge', challenge]], now - 601), false],
    [auth([['challenge', challenge]], now + 601), false],
    [auth([['challenge', 'f'.repeat(32)]]), false],
    [auth([['challenge', challenge]], now, 1), false],
    [{ ...auth([['challenge', challenge]]), content: 'x' }, false],
  ];
  for (const [ev, ok] of cases) {
    raw.send(['AUTH', ev]);
    const [answer] = await raw.until((m) => m[0] === 'OK' && m[1] === ev.id);
    assert.deepEqual(answer, ['OK', ev.id, ok, ok ? '' : 'auth-required: bad AUTH event']);
  }

  // nostr-tools answers the challenge on its own.
  const relay = await Relay.connect(url);
  // The challenge is the first message; it may still be on its way.
  for (let i = 0; i < 100 && !relay.challenge; i++) await new Promise((r) => setTimeout(r, 20));
  const reply = await relay.auth(async (t) => finalizeEvent(t, sk));
  assert.equal(reply, '');
  relay.close(); raw.ws.close();
});

test('rate limit: 300 at once are judged, then 30 a second; the rest are slowed down', async () => {
  const raw = await rawClient();
  const template = joinRecord(generateSecretKey());
  const ids = [];
  const started = Date.now();
  for (let i = 0; i < 360; i++) {
    const id = i.toString(16).padStart(64, '0');
    ids.push(id);
    raw.send(['EVENT', { ...template, id }]);
  }
  const oks = await raw.until((m) => m[0] === 'OK', 360, 15000);
  const seconds = (Date.now() - started) / 1000;
  const byId = new Map(oks.map((m) => [m[1], m]));
  for (const id of ids.slice(0, 300)) assert.equal(byId.get(id)[3], 'invalid: bad signature');
  // The allowance refills at 30 a second while the burst is being judged.
  const rest = ids.slice(300).map((id) => byId.get(id)[3]);
  const judged = rest.filter((r) => r === 'invalid: bad signature').length;
  const slowed = rest.filter((r) => r === 'rate-limited: slow down').length;
  assert.equal(judged + slowed, rest.length);
  assert.ok(judged <= Math.ceil(30 * seconds) + 1, `${judged} judged beyond the burst in ${seconds} s`);
  assert.ok(slowed >= 1);
  raw.ws.close();
});

test('the 65th subscription is refused; reusing an open id is not', async () => {
  const raw = await rawClient();
  for (let i = 0; i < 64; i++) raw.send(['REQ', `s${i}`, { ids: ['0'.repeat(64)] }]);
  await raw.until((m) => m[0] === 'EOSE', 64);
  raw.send(['REQ', 's64', {}]);
  const [closed] = await raw.until((m) => m[0] === 'CLOSED');
  assert.deepEqual(closed, ['CLOSED', 's64', 'error: too many subscriptions']);
  raw.send(['REQ', 's3', { ids: ['1'.repeat(64)] }]);
  await raw.until((m) => m[0] === 'EOSE' && m[1] === 's3', 2);
  raw.send(['CLOSE', 's0']);
  raw.send(['REQ', 's65', { ids: ['0'.repeat(64)] }]);
  await raw.until((m) => m[0] === 'EOSE' && m[1] === 's65');
  raw.ws.close();
});

test('a REQ flood keeps one replay per id: replaced and closed ones stop, the last one answers', async () => {
  const writer = await rawClient();
  const records = Array.from({ length: 100 }, () => joinRecord(generateSecretKey()));
  for (const ev of records) writer.send(['EVENT', ev]);
  await writer.until((m) => m[0] === 'OK', records.length, 15000);
  writer.ws.close();

  const raw = await rawClient();
  const last = records[7];
  // Just these records, whatever else other tests stored.
  const these = { kinds: [30078], ids: records.map((e) => e.id) };
  for (let i = 0; i < 300; i++) raw.send(['REQ', 'same', these]);
  raw.send(['REQ', 'same', { ids: [last.id] }]);
  for (let i = 0; i < 300; i++) { raw.send(['REQ', 'gone', these]); raw.send(['CLOSE', 'gone']); }
  raw.send(['REQ', 'done', { ids: ['0'.repeat(64)] }]);
  await raw.until((m) => m[0] === 'EOSE' && m[1] === 'done', 1, 15000);
  await new Promise((r) => setTimeout(r, 300));

  // The last subscription's answer ends the id's messages: nothing of a
  // replaced replay follows it, nothing of a closed one follows the end.
  const same = raw.inbox.filter((m) => m[1] === 'same');
  assert.deepEqual(same.slice(-2).map((m) => m[0]), ['EVENT', 'EOSE']);
  assert.equal(same.at(-2)[2].id, last.id);
  const done = raw.inbox.findIndex((m) => m[0] === 'EOSE' && m[1] === 'done');
  assert.equal(raw.inbox.slice(done).filter((m) => m[1] === 'gone').length, 0);
  // 600 subscriptions of 100 records each: most replays never run.
  const sent = raw.inbox.filter((m) => m[0] === 'EVENT').length;
  assert.ok(sent < 15000, `replays of replaced or closed subscriptions stop: ${sent} records sent`);
  raw.ws.close();
});

test('a message over 131072 bytes closes with 1009; bad UTF-8 closes quietly; the host goes on', async () => {
  const big = await rawClient();
  big.send(JSON.stringify(['EVENT', { content: 'x'.repeat(131072) }]));
  assert.equal(await big.closed, 1009);

  const bad = await rawClient();
  bad.ws._socket.write(Buffer.from([0x81, 0x82, 1, 2, 3, 4, 0xff ^ 1, 0xfe ^ 2]));
  const code = await bad.closed;
  assert.ok(code === 1007 || code === 1006, `closed with ${code}`);

  const deep = await rawClient();
  deep.send('['.repeat(60000) + ']'.repeat(60000));
  deep.send(['REQ', 'after', { ids: ['0'.repeat(64)] }]);
  await deep.until((m) => m[0] === 'EOSE' && m[1] === 'after');
  assert.deepEqual(deep.inbox[1], ['NOTICE', 'invalid: not a Nostr message']);
  deep.ws.close();

  const relay = await Relay.connect(url);
  assert.equal(await relay.publish(joinRecord(generateSecretKey())), '');
  relay.close();
});

test('a client that stops reading is cut without slowing anyone else', async () => {
  const raw = await rawClient();
  raw.ws._socket.pause();  // stops reading: the host's writes pile up
  raw.send(['REQ', 'all', {}]);
  const writer = await Relay.connect(url);
  const payload = 'y'.repeat(60000);
  const started = Date.now();
  // Each record is pushed to the stalled connection; its queue overflows.
  for (let i = 0; i < 60; i++) {
    await writer.publish(joinRecord(generateSecretKey(), JSON.stringify({ p: payload })));
  }
  assert.ok(Date.now() - started < 10000, 'publishing stayed quick');
  writer.close();
  raw.ws._socket.resume();
  raw.ws.terminate();
});

// Publishes `records` over fresh connections, each within its burst allowance.
async function publishAll(records) {
  for (let i = 0; i < records.length; i += 250) {
    const raw = await rawClient();
    const part = records.slice(i, i + 250);
    for (const ev of part) raw.send(['EVENT', ev]);
    const oks = await raw.until((m) => m[0] === 'OK', part.length, 30000);
    assert.deepEqual(oks.filter((m) => m[2] !== true), []);
    raw.ws.close();
  }
}

// The little of an NDK relay that SyncSession uses, over its own WebSocket:
// sending, and one handler per message type. (An NDK pool keeps timers
// running for good, which would keep the test process alive.)
async function syncRelay() {
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  const handlers = new Map();
  const relay = Object.assign(new EventEmitter(), {
    url, connected: true,
    connectivity: { send: async (text) => ws.send(text) },
    registerProtocolHandler: (type, handler) => handlers.set(type, handler),
    unregisterProtocolHandler: (type) => handlers.delete(type),
    close: () => ws.close(),
  });
  ws.on('message', (data) => {
    const message = JSON.parse(data.toString());
    handlers.get(message[0])?.(relay, message);
  });
  return relay;
}

// What @nostr-dev-kit/sync, with its own codec, learns reconciling `mine`
// with the host's records for `filter`.
async function reconcile(filter, mine) {
  const storage = new NegentropyStorage();
  for (const ev of mine) storage.insert(ev.created_at, ev.id);
  storage.seal();
  const relay = await syncRelay();
  try {
    const session = new SyncSession(relay, [filter], storage, {});
    const { need, have } = await session.start();
    return { need: [...need].sort(), have: [...have].sort() };
  } finally {
    relay.close();
  }
}

const idsOf = (records) => records.map((e) => e.id).sort();

test('NIP-77: an independent client learns exactly the difference, for a filter and for the whole store', async () => {
  // Three thousand records in a window of their own, five at each second.
  const start = Math.floor(Date.now() / 1000) - 30 * 86400;
  const window = { kinds: [30078], since: start, until: start + 599 };
  const made = (i) => joinRecord(generateSecretKey(), '{}', start + (i % 600));
  const held = Array.from({ length: 3000 }, (_, i) => made(i));
  const onlyMine = Array.from({ length: 4 }, (_, i) => made(i * 150));
  await publishAll(held);

  const lacking = [0, 17, 600, 1499, 2999];
  const cases = [
    { name: 'the client has nothing', mine: [], need: held, have: [] },
    { name: 'equal sets', mine: held, need: [], have: [] },
    { name: 'a few differences each way',
      mine: [...held.filter((_, i) => !lacking.includes(i)), ...onlyMine],
      need: lacking.map((i) => held[i]), have: onlyMine },
    { name: 'the host has nothing', filter: { kinds: [30078], until: start - 86400, since: start - 2 * 86400 },
      mine: onlyMine, need: [], have: onlyMine },
  ];
  for (const c of cases) {
    const got = await reconcile(c.filter ?? window, c.mine);
    assert.deepEqual(got, { need: idsOf(c.need), have: idsOf(c.have) }, c.name);
  }

  // The whole store, which the host answers from its shared index.
  const raw = await rawClient();
  raw.send(['REQ', 'all', {}]);
  await raw.until((m) => m[0] === 'EOSE' && m[1] === 'all', 1, 30000);
  const stored = raw.inbox.filter((m) => m[0] === 'EVENT' && m[1] === 'all').map((m) => m[2]);
  raw.ws.close();
  assert.ok(stored.length >= held.length);
  const whole = await reconcile({}, [...stored.slice(2), onlyMine[0]]);
  assert.deepEqual(whole, { need: idsOf(stored.slice(0, 2)), have: [onlyMine[0].id] });
});

test('NIP-77: a malformed message ends its session alone; the connection and its other sessions go on', async () => {
  const raw = await rawClient();
  const empty = '61';  // an initiator holding nothing
  raw.send(['NEG-OPEN', 'good', {}, empty]);
  await raw.until((m) => m[0] === 'NEG-MSG' && m[1] === 'good');
  raw.send(['REQ', 'sub', { ids: ['0'.repeat(64)] }]);
  await raw.until((m) => m[0] === 'EOSE' && m[1] === 'sub');
  for (const [id, message] of [['bad', '61zz'], ['old', '60'], ['cut', '610001']]) {
    raw.send(['NEG-OPEN', id, [{ kinds: [30078] }], message]);
  }
  raw.send(['NEG-MSG', 'good', '6201']);
  const errors = await raw.until((m) => m[0] === 'NEG-ERR', 4);
  assert.deepEqual(errors.map((m) => m[1]), ['bad', 'old', 'cut', 'good']);
  assert.ok(errors.every((m) => /^invalid: /.test(m[2])), JSON.stringify(errors));
  raw.send(['NEG-MSG', 'good', empty]);
  await raw.until((m) => m[0] === 'NEG-ERR' && m[1] === 'good' && /^closed: /.test(m[2]));
  raw.send(['NEG-OPEN', 'again', {}, empty]);
  await raw.until((m) => m[0] === 'NEG-MSG' && m[1] === 'again');
  const ev = joinRecord(generateSecretKey());
  raw.send(['EVENT', ev]);
  await raw.until((m) => m[0] === 'OK' && m[1] === ev.id && m[2] === true);
  raw.ws.close();
});
