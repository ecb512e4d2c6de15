// The system tab's diagnostics and command line, each result kept, the newest on top; and the reboot.
import { call, checked } from './session.mjs';
import { $, failed, historyEntry, messageOf, running, said, succeeded } from './ui.mjs';

const kToolNames = { system_info: 'Systeminformationen', processes: 'Programme', services: 'Dienste', logs: 'Fehlerprotokolle' };

async function runInto(tool, args, what) {
  const entry = historyEntry($('output'), what);
  try {
    const { output, error } = await call(tool, args);
    entry.output.textContent = output;
    const exit = /\n\[exit code (-?\d+)\]$/.exec(output);
    if (error) entry.failed(`Fehler: ${error}`);
    else if (exit) entry.failed(`beendet, Exit-Code ${exit[1]}`);
    else entry.succeeded('fertig');
  } catch (err) {
    entry.failed(`fehlgeschlagen: ${messageOf(err)}`);
  }
}
for (const button of $('diagnostics').querySelectorAll('button')) {
  button.addEventListener('click', () => runInto(button.dataset.tool, {}, kToolNames[button.dataset.tool]));
}
$('command-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const command = $('command').value;
  if (!command.trim()) return;
  runInto('run_command', { command }, `$ ${command}`);
});

// --- Reboot ---

$('reboot').addEventListener('click', () => {
  $('reboot-confirm').hidden = false;
  said($('reboot-state'), 'Bitte bestätigen Sie den Neustart.');
});
$('reboot-confirm').addEventListener('click', async () => {
  $('reboot-confirm').hidden = true;
  running($('reboot-state'), 'Starte den Computer des Kunden neu …');
  try {
    succeeded($('reboot-state'), await checked('small', 'reboot'));
  } catch (err) {
    failed($('reboot-state'), 'Neustart', err);
  }
});
