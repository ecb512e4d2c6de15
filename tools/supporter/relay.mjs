// The console side of the relay protocol from the browser: one WebSocket to "/console/connect",
// replies matched to requests by id, the committed claim, and sealed tool calls.
import * as e2e from './crypto.mjs';

const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
export const newId = () => hex(crypto.getRandomValues(new Uint8Array(8)));

// Text that did not come sealed from the agent is the relay's word alone, and marked so wherever
// it is shown: a relay may write anything there.
export const fromRelay = (text) => `Vermittlungsserver (ungeprüft): ${text}`;

export class Relay {
  static connect(url) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url);
      socket.onopen = () => resolve(new Relay(socket));
      socket.onerror = () => reject(new Error('Der Vermittlungsserver ist nicht erreichbar.'));
    });
  }

  constructor(socket) {
    this.socket = socket;
    this.waiting = new Map();  // request id -> { resolve, reject }
    this.onclose = null;
    this.onnotice = null;  // messages that answer no request: "bye", "rebooting", "error"
    socket.onmessage = (ev) => {
      let m;
      try {
        m = JSON.parse(ev.data);
      } catch {
        return;
      }
      const waiter = m.id && this.waiting.get(m.id);
      if (!waiter) {
        if (this.onnotice) this.onnotice(m);
        return;
      }
      this.waiting.delete(m.id);
      waiter.resolve(m);
    };
    socket.onclose = () => {
      for (const waiter of this.waiting.values()) waiter.reject(new Error('Die Verbindung zum Vermittlungsserver ist beendet.'));
      this.waiting.clear();
      if (this.onclose) this.onclose();
    };
  }

  // Sends `m` and waits for the message that carries its id.
  request(m) {
    if (this.socket.readyState !== WebSocket.OPEN) {
      return Promise.reject(new Error('Die Verbindung zum Vermittlungsserver ist beendet.'));
    }
    return new Promise((resolve, reject) => {
      this.waiting.set(m.id, { resolve, reject });
      this.socket.send(JSON.stringify(m));
    });
  }

  send(m) {
    if (this.socket.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(m));
  }

  close() {
    this.socket.close();
  }
}

// Claims `code` as `operator`: promises the key, learns the agent's, shows the safety code through
// `onCode` before the customer answers, then reveals the key. Resolves to { allowed, sas, session }.
export async function claim(relay, code, operator, onCode) {
  await e2e.ready;
  const pair = e2e.newKeyPair();
  const id = newId();
  const shown = await relay.request({
    type: 'claim', id, code, operator, key_commit: await e2e.keyCommitment(pair.publicKey, operator),
  });
  if (shown.type === 'error') throw new Error(fromRelay(shown.error || 'Anfrage abgelehnt'));
  if (shown.type !== 'claim_key') return { allowed: false, sas: '' };  // refused without a question
  const agentKey = shown.key;
  const session = await e2e.derive(pair, agentKey, code);
  onCode(session.sas);
  const reply = await relay.request({ type: 'claim_reveal', id, key: pair.publicKey });
  if (reply.type === 'error') throw new Error(fromRelay(reply.error || 'Anfrage abgelehnt'));
  if (!reply.allowed) return { allowed: false, sas: session.sas };
  if (reply.key !== agentKey) throw new Error('Der Schlüssel des Kunden hat sich während der Anfrage geändert.');
  return { allowed: true, sas: session.sas, session };
}

// One tool call: the arguments sealed, the reply opened and checked to answer this request.
// Resolves to { output, error }; an error in the clear (the relay's, or one the agent could not
// seal) throws, marked as the relay's.
export async function exec(relay, session, tool, args = {}) {
  const sealed = session.seal(tool, { args });
  const reply = await relay.request({ type: 'exec', id: newId(), tool, sealed: sealed.text });
  if (!reply.sealed) throw new Error(fromRelay(reply.error || 'keine Antwort'));
  const opened = session.open(tool, reply.sealed);
  if (opened.re !== sealed.n) throw new Error('reply answers another request');
  const { output = '', error = '' } = opened.payload ?? {};
  return { output: output ?? '', error: error ?? '' };
}

// Calls over one fork of the session, one at a time: the agent numbers its replies in the order it
// sends them, so a task that waits for each reply before the next request sees them in order and
// the replay check holds. Tasks that run at once each take a channel of their own.
export class Channel {
  constructor(relay, session) {
    this.relay = relay;
    this.session = session.fork();
    this.tail = Promise.resolve();
  }

  call(tool, args = {}) {
    const run = this.tail.then(() => exec(this.relay, this.session, tool, args));
    this.tail = run.catch(() => {});
    return run;
  }
}

// The channels transfers run on, kept for the whole access: a transfer borrows them and gives them
// back, so that the agent hears only as many senders as ever ran at once. It refuses senders
// beyond its replay table.
export class Lanes {
  constructor(relay, session) {
    this.relay = relay;
    this.session = session;
    this.idle = [];
  }

  take(count) {
    return Array.from({ length: count }, () => this.idle.pop() ?? new Channel(this.relay, this.session));
  }

  give(channels) {
    this.idle.push(...channels);
  }
}
