// The console's half of the end-to-end channel, byte for byte as the agent speaks it: X25519 with
// a key pair per claim, HKDF-SHA256 (WebCrypto) over the shared secret salted with both public keys,
// a six-digit safety code, and envelopes sealed with XChaCha20-Poly1305, numbered per sender.
import sodium from 'libsodium-wrappers';

const kCommitLabel = 'tarnu-claim-v2';
const kKeysInfo = 'tarnu-e2e-v1 keys ';
const kSasInfo = 'tarnu-e2e-v1 sas ';
const kAadPrefix = 'tarnu-e2e-v1|';
const kSenderBytes = 8;

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder('utf-8', { fatal: true });

export const ready = sodium.ready;

export function toBase64(bytes) {
  return sodium.to_base64(bytes, sodium.base64_variants.ORIGINAL);
}

export function fromBase64(text) {
  return sodium.from_base64(text, sodium.base64_variants.ORIGINAL);
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

async function sha256(bytes) {
  return new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
}

async function hkdf(secret, salt, info, bytes) {
  const key = await crypto.subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt, info: utf8.encode(info) }, key, bytes * 8);
  return new Uint8Array(bits);
}

// A key pair for one claim; `privateKey` only for reproducible tests.
export function newKeyPair(privateKey = sodium.randombytes_buf(32)) {
  return { privateKey, publicKey: toBase64(sodium.crypto_scalarmult_base(privateKey)) };
}

// What the claim promises instead of the key: SHA-256 over the label, the key and the name.
export async function keyCommitment(publicKey, operator) {
  return toBase64(await sha256(concat(utf8.encode(kCommitLabel), fromBase64(publicKey),
                                      utf8.encode(operator))));
}

export function formatSas(material) {
  const value = (((material[0] << 24) >>> 0) + (material[1] << 16) + (material[2] << 8) +
                 material[3]) % 1000000;
  const three = (n) => String(n).padStart(3, '0');
  return `${three(Math.floor(value / 1000))} ${three(value % 1000)}`;
}

// The console's session with the agent whose key is `agentKey`, for the session code `code`.
export async function derive(pair, agentKey, code) {
  const peer = fromBase64(agentKey);
  if (peer.length !== 32) throw new Error('e2e: bad peer key');
  let secret;
  try {
    secret = sodium.crypto_scalarmult(pair.privateKey, peer);  // refuses a key of low order
  } catch {
    throw new Error('e2e: bad peer key');
  }
  const salt = concat(fromBase64(pair.publicKey), peer);
  const keys = await hkdf(secret, salt, kKeysInfo + code, 64);
  const sas = formatSas(await hkdf(secret, salt, kSasInfo + code, 4));
  secret.fill(0);
  // The first half carries console-to-agent traffic, the second half agent-to-console.
  return new Session(code, keys.slice(0, 32), keys.slice(32), sodium.to_hex(sodium.randombytes_buf(kSenderBytes)), sas);
}

export class Session {
  constructor(code, send, recv, sender, sas) {
    this.code = code;
    this.sas = sas;
    this.send = send;
    this.recv = recv;
    this.sender = sender;
    this.seq = 0;
    this.last = new Map();  // the other side's senders -> the last number accepted
  }

  // A second sending identity over the same keys, with counters and a replay table of its own:
  // one per task that waits for its replies in order.
  fork() {
    return new Session(this.code, this.send, this.recv, sodium.to_hex(sodium.randombytes_buf(kSenderBytes)), this.sas);
  }

  aad(tool) {
    return utf8.encode(kAadPrefix + this.code + '|' + tool);
  }

  // Seals `value` (any JSON value); `re` is the number answered, 0 for none. `nonce` only for
  // reproducible tests.
  seal(tool, value, re = 0, nonce = sodium.randombytes_buf(24)) {
    const n = ++this.seq;
    const head = { s: this.sender, n };
    if (re !== 0) head.re = re;
    head.b = value;
    const box = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
      utf8.encode(JSON.stringify(head)), this.aad(tool), null, nonce, this.send);
    return { text: toBase64(concat(nonce, box)), n };
  }

  // Opens a sealed reply; a number not above the last one from its sender is a replay.
  open(tool, sealed) {
    let bytes;
    try {
      bytes = fromBase64(sealed);
    } catch {
      throw new Error('e2e: bad encoding');
    }
    if (bytes.length < 24 + 16) throw new Error('e2e: too short');
    let plain;
    try {
      plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
        null, bytes.subarray(24), this.aad(tool), bytes.subarray(0, 24), this.recv);
    } catch {
      throw new Error('e2e: authentication failed (tampered or wrong key)');
    }
    let envelope;
    try {
      envelope = JSON.parse(fromUtf8.decode(plain));
    } catch {
      throw new Error('e2e: bad payload');
    }
    const { s, n, re = 0, to = '', b } = envelope;
    if (typeof s !== 'string' || !Number.isSafeInteger(n) || !Number.isSafeInteger(re) ||
        typeof to !== 'string') {
      throw new Error('e2e: bad payload');
    }
    // The agent names the sender that asked; a reply to another lane is the relay's swap. Replies
    // from agents before the field carry none.
    if (to !== '' && to !== this.sender) throw new Error('e2e: reply meant for another sender');
    if ((this.last.get(s) ?? 0) >= n) throw new Error('e2e: replayed message rejected');
    this.last.set(s, n);
    return { payload: b, sender: s, n, re };
  }
}
