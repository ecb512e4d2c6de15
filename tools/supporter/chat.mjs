// The chat with the customer, its unread count on the tab, and the customer's clipboard.
import { call, checked, every, state } from './session.mjs';
import { $, el, failed, running, succeeded } from './ui.mjs';

const kChatPoll = 2000;

let unreadCount = 0;
export function unread(count) {
  unreadCount = count;
  $('chat-unread').textContent = String(count);
  $('chat-unread').hidden = count === 0;
}
function addChat(who, text) {
  state.chat.push({ who, text });
  $('chat-lines').querySelector('.empty')?.remove();
  $('chat-lines').append(el('p', {}, el('b', { text: `${who}: ` }), text));
  $('chat-lines').scrollTop = $('chat-lines').scrollHeight;
  if (who === 'Kunde' && $('tab-chat').hidden) unread(unreadCount + 1);
}
export function startChat() {
  every(kChatPoll, async () => {
    try {
      const { output } = await call('chat_poll', {}, 'chat');
      // The customer's lines carry the name the customer sees them under ("Sie").
      for (const m of JSON.parse(output) ?? []) addChat(m.from === 'customer' ? 'Kunde' : m.name, m.text);
    } catch { /* the next poll tries again */ }
  });
}
$('chat-form').addEventListener('submit', async (ev) => {
  ev.preventDefault();
  const text = $('chat-text').value;
  if (!text) return;
  $('chat-text').value = '';
  running($('chat-state'), 'Sende …');
  try {
    await checked('small', 'chat_send', { text });
    addChat('Sie', text);
    succeeded($('chat-state'), 'gesendet');
  } catch (err) {
    $('chat-text').value = text;
    failed($('chat-state'), 'Senden', err);
  }
});
$('clip-get').addEventListener('click', async () => {
  running($('clip-state'), 'Hole die Zwischenablage des Kunden …');
  try {
    $('clip-text').value = await checked('small', 'clip_get');
    succeeded($('clip-state'), 'geholt');
  } catch (err) { failed($('clip-state'), 'Holen', err); }
});
$('clip-set').addEventListener('click', async () => {
  running($('clip-state'), 'Setze die Zwischenablage des Kunden …');
  try {
    await checked('small', 'clip_set', { text: $('clip-text').value });
    succeeded($('clip-state'), 'gesetzt');
  } catch (err) { failed($('clip-state'), 'Setzen', err); }
});
