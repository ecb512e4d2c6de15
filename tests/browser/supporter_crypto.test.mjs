// The supporter page's end-to-end crypto against the independently computed vectors in
// tests/data/e2e.json: the same keys, safety code and sealed bytes as the agent's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as e2e from '../../tools/supporter/crypto.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const vectors = JSON.parse(await readFile(join(here, '../data/e2e.json'), 'utf8'));
await e2e.ready;

const hex = (text) => Uint8Array.from(text.match(/../g), (b) => parseInt(b, 16));

async function consoleSession() {
  const pair = e2e.newKeyPair(hex(vectors.console_private_hex));
  const session = await e2e.derive(pair, vectors.agent_public_b64, vectors.code);
  session.sender = JSON.parse(vectors.request.envelope).s;
  return { pair, session };
}

test('derives the agent\'s keys and safety code', async () => {
  const { pair, session } = await consoleSession();
  assert.equal(pair.publicKey, vectors.console_public_b64);
  assert.equal(session.sas, vectors.sas);
  assert.equal(e2e.toBase64(session.send), vectors.console_send_b64);
  assert.equal(e2e.toBase64(session.recv), vectors.console_recv_b64);
});

test('seals a request to the byte and opens the agent\'s reply', async () => {
  const { session } = await consoleSession();
  const request = JSON.parse(vectors.request.envelope);
  const sealed = session.seal(vectors.request.tool, request.b, 0, hex(vectors.request.nonce_hex));
  assert.deepEqual(sealed, { text: vectors.request.sealed, n: 1 });

  const opened = session.open(vectors.reply.tool, vectors.reply.sealed);
  assert.deepEqual(opened, { payload: JSON.parse(vectors.reply.envelope).b, sender: '8899aabbccddeeff', n: 1, re: 1 });
});

test('opens a reply addressed to this lane and refuses one addressed to another', async () => {
  const { session } = await consoleSession();
  const reply = vectors.reply_to;
  assert.deepEqual(session.open(reply.tool, reply.sealed),
                   { payload: JSON.parse(reply.envelope).b, sender: '8899aabbccddeeff', n: 1, re: 1 });

  const other = (await consoleSession()).session.fork();
  assert.throws(() => other.open(reply.tool, reply.sealed), { message: 'e2e: reply meant for another sender' });
  // Refused before the replay table moved.
  assert.equal(other.last.size, 0);
});

test('refuses a replay, another tool, a flipped bit and a short text', async () => {
  const cases = [
    { what: 'the same reply twice', tool: 'list_dir', sealed: vectors.reply.sealed, error: 'e2e: replayed message rejected' },
    { what: 'bound to another tool', tool: 'read_file', sealed: vectors.reply.sealed, error: 'e2e: authentication failed (tampered or wrong key)' },
    { what: 'one bit flipped', tool: 'list_dir', error: 'e2e: authentication failed (tampered or wrong key)',
      sealed: (() => { const b = e2e.fromBase64(vectors.reply.sealed); b[40] ^= 1; return e2e.toBase64(b); })() },
    { what: 'too short', tool: 'list_dir', sealed: e2e.toBase64(new Uint8Array(39)), error: 'e2e: too short' },
    { what: 'not Base64', tool: 'list_dir', sealed: 'not base64!', error: 'e2e: bad encoding' },
  ];
  for (const c of cases) {
    const { session } = await consoleSession();
    if (c.what === 'the same reply twice') session.open(c.tool, c.sealed);
    assert.throws(() => session.open(c.tool, c.sealed), { message: c.error }, c.what);
  }
});

test('commits to the key and the name in that order', async () => {
  const key = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=';
  assert.equal(await e2e.keyCommitment(key, 'Anna Müller'), 'Z0Sxcj5dF5wCbVNZU/+aTXBb+EaREn/H2cscR4rUTGc=');
  assert.notEqual(await e2e.keyCommitment(key, 'Anna Muller'), 'Z0Sxcj5dF5wCbVNZU/+aTXBb+EaREn/H2cscR4rUTGc=');
});

test('a key of low order is refused', async () => {
  const pair = e2e.newKeyPair();
  await assert.rejects(e2e.derive(pair, e2e.toBase64(new Uint8Array(32)), '123'), { message: 'e2e: bad peer key' });
});
