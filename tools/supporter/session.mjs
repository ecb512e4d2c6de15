// What the page's parts share: its state, the session while there is one, tool calls, polls.

// What the page has done, for the people and the tests looking at it.
export const state = window.supporter = {
  phase: 'login', sas: '', error: '', transfers: [], job: null, screen: '', chat: [], relayTexts: [],
  displays: [], keyboard: false, folder: null,
};

// The relay, the claimed session, and its channels while the supporter works; all null otherwise.
export const link = {
  relay: null,
  session: null,
  channels: null,  // the tasks that run at once, each on a channel of its own
  lanes: null,     // the channels transfers borrow
};

let timers = [];

export function call(tool, args = {}, channel = 'ui') {
  if (!link.channels) return Promise.reject(new Error('Keine Sitzung.'));
  return link.channels[channel].call(tool, args);
}

// A tool's output on a channel (or its name), its error turned into an exception.
export async function checked(channel, tool, args = {}) {
  const { output, error } = await (typeof channel === 'string' ? call(tool, args, channel) : channel.call(tool, args));
  if (error) throw new Error(error);
  return output;
}

// A poll that runs until the session ends.
export function every(ms, fn) {
  const id = setInterval(fn, ms);
  timers.push(id);
  return id;
}

export function stopPolls() {
  for (const id of timers) clearInterval(id);
  timers = [];
}
