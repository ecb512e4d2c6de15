// The script tab: each job run kept with its output; a cancelled one reads as such.
import { checked, every, state } from './session.mjs';
import { $, failed, historyEntry, running, said } from './ui.mjs';

const kJobPoll = 1000;

let job = null;  // the running job's entry in the list, its poll, and whether it was cancelled

// The next session starts with no job (its poll ended with the session's).
export function forgetJob() {
  job = null;
  state.job = null;
}

function jobView(status) {
  state.job = status;
  job.view.output.textContent += status.output;
  if (status.truncated) job.view.output.textContent += '\n[… ein Teil der Ausgabe ging verloren]\n';
  if (!status.done) {
    job.view.running(`läuft seit ${status.runningSeconds} s`);
    return;
  }
  if (job.cancelled) job.view.failed('abgebrochen');
  else if (status.error) job.view.failed(`Fehler: ${status.error}`);
  else if (status.exit !== 0) job.view.failed(`beendet, Exit-Code ${status.exit}`);
  else job.view.succeeded('beendet, Exit-Code 0');
  said($('job-state'), '');
  clearInterval(job.poll);
  job = null;
  $('job-cancel').disabled = true;
  $('job-start').disabled = false;
}

async function followJob(tool) {
  if (!job || job.busy) return;
  job.busy = true;
  const current = job;
  try {
    const status = JSON.parse(await checked('job', tool, { id: state.job.id, offset: String(state.job.offset) }));
    if (job === current) jobView(status);
  } catch (err) {
    failed($('job-state'), tool === 'job_cancel' ? 'Abbrechen' : 'Abfragen des Skripts', err);
  } finally {
    current.busy = false;
  }
}

$('job-start').addEventListener('click', async () => {
  const script = $('job-script').value;
  const title = $('job-title').value;
  $('job-start').disabled = true;
  running($('job-state'), 'Starte das Skript …');
  try {
    const args = { script, title };
    if ($('job-admin').checked) args.admin = 'true';
    const status = JSON.parse(await checked('job', 'job_start', args));
    job = { view: historyEntry($('job-history'), title || script.trim().split('\n')[0]), cancelled: false, busy: false };
    job.poll = every(kJobPoll, () => followJob('job_status'));
    $('job-cancel').disabled = false;
    said($('job-state'), '');
    jobView(status);
  } catch (err) {
    $('job-start').disabled = false;
    failed($('job-state'), 'Starten des Skripts', err);
  }
});
$('job-cancel').addEventListener('click', async () => {
  if (!job) return;
  job.cancelled = true;
  $('job-cancel').disabled = true;
  running($('job-state'), 'Breche das Skript ab …');
  while (job?.busy) await new Promise((r) => setTimeout(r, 50));
  await followJob('job_cancel');
});
