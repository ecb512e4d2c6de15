"use strict";

const $ = (id) => document.getElementById(id);
const all = (selector) => document.querySelectorAll(selector);

let question = null; // the questionEvent on screen
let questionShownAt = 0; // performance.now() when it was put on screen
let countdownFrame = 0;
let sessionStart = 0;
let retryTimer = 0;
let permissions = { screen: true, control: true };
let guidedStep = null;

const kRetryMs = 4000;
const kCopiedMs = 1600;
const kQuestionArmMs = 1000;
const kPlaceholder = '<div class="placeholder">Noch keine Aktionen.</div>';
const kLockIcon = '<svg class="sym" aria-hidden="true"><use href="#i-lock"/></svg>';

function bound() {
  return Boolean(window.tarnu && typeof window.tarnu.call === "function");
}

// Failed calls are not shown to the user (the admin area handles its own).
function call(method, ...args) {
  return window.tarnu.call(method, ...args).catch(() => null);
}

function esc(value) {
  return String(value ?? "").replace(/[&<>"']/g, (c) =>
    ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

function formatElapsed(ms) {
  const t = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  const mmss = String(m).padStart(2, "0") + ":" + String(s).padStart(2, "0");
  return h > 0 ? h + ":" + mmss : mmss;
}

const clockFormat = new Intl.DateTimeFormat("de-CH", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
function clockTime(timestamp) {
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? "" : clockFormat.format(date);
}

function showView(name) {
  for (const view of all(".view")) view.classList.toggle("on", view.id === "view-" + name);
}

function applyCompact(on) {
  document.body.classList.toggle("compact", Boolean(on));
}

function setFlag(name, on) {
  for (const flag of all(`[data-flag="${name}"]`)) flag.hidden = !on;
}

function refreshElapsed() {
  $("elapsed").textContent = formatElapsed(Date.now() - sessionStart);
}

function renderState(st) {
  if (st.code) {
    const groups = [st.code.slice(0, 3), st.code.slice(3, 6), st.code.slice(6, 9)];
    $("code").innerHTML = groups.map((g) => `<span>${esc(g)}</span>`).join("");
    $("session-no").textContent = groups.join(" ");
  }
  switch (st.phase) {
    case "connecting":
      showView("connecting");
      break;
    case "ready":
      showView("ready");
      break;
    case "active":
      $("op-name").textContent = st.operator || "Tarnu";
      $("w-name").textContent = st.operator || "Tarnu Support";
      sessionStart = st.since || Date.now();
      for (const slot of all(".sas")) slot.textContent = st.sas || "–";
      checkPermissions();
      setFlag("viewing", st.viewing);
      setFlag("control", st.control);
      setFlag("locked", st.locked);
      refreshElapsed();
      showView("active");
      break;
    case "ended":
      sessionStart = 0;
      $("ended-title").textContent = "Sitzung beendet";
      $("ended-msg").textContent = "Ihr Supporter hat keinen Zugriff mehr. Sie können das Fenster schliessen.";
      showView("ended");
      closeQuestion();
      break;
    case "error":
      $("ended-title").textContent = "Keine Verbindung";
      $("ended-msg").textContent =
        (st.message || "Bitte prüfen Sie Ihre Internetverbindung.") + " Neuer Versuch in wenigen Sekunden …";
      clearTimeout(retryTimer);
      retryTimer = setTimeout(() => call("Connect"), kRetryMs);
      showView("ended");
      closeQuestion();
      break;
  }
}

function prependRow(html, className, animate) {
  const feed = $("feed");
  feed.querySelector(".placeholder")?.remove();
  const row = document.createElement("div");
  row.className = "row " + className + (animate ? " enter" : "");
  row.innerHTML = html;
  feed.prepend(row);
}

function addActivity(a, animate) {
  const detail = a.detail ? `<div class="detail">${esc(a.detail)}</div>` : "";
  prependRow(
    `<time>${esc(clockTime(a.time))}</time>` +
      `<div><p><span class="who">${esc(a.operator)}</span> ${esc(a.text)}</p>${detail}</div>`,
    "activity", animate);
  $("w-last").textContent = a.detail ? a.text + ": " + a.detail : a.text;
}

function addChat(m) {
  const own = m.from === "customer";
  prependRow(
    `<time>${esc(clockTime(m.time))}</time>` +
      `<p><b>${own ? "Sie" : esc(m.name)}:</b> ${esc(m.text)}</p>`,
    own ? "chat customer" : "chat supporter", true);
  if (!own) $("w-last").textContent = "💬 " + m.text;
}

function sendChat() {
  const field = $("chat-text");
  const text = field.value.trim();
  if (!text) return;
  field.value = "";
  call("SendChat", text);
}

const questionKinds = {
  access: {
    title: (op) => `${esc(op)} möchte <span class="serif">helfen.</span>`,
    body: (q) =>
      (q.notice ? `<p class="q-notice">${esc(q.notice)}</p>` : "") +
      "<p>Darf Tarnu auf diesen Computer zugreifen, um Ihnen zu helfen?</p>" +
      list(["Bildschirm sehen und Maus/Tastatur bedienen",
            "Systeminfos, Fehlerprotokolle und Dateien prüfen, Befehle ausführen",
            "Alles sehen Sie live unten rechts – «Beenden» stoppt sofort"]) +
      (q.sas
        ? `<div class="sas-box">${kLockIcon} Sicherheitscode <b>${esc(q.sas)}</b>` +
          `<small>Ende-zu-Ende verschlüsselt. ${q.committed
            ? "Erlauben Sie nur, wenn Ihr Supporter Ihnen genau diesen Code vorliest."
            : "Ihr Supporter sieht diesen Code erst, nachdem Sie erlaubt haben."}</small></div>`
        : ""),
    allow: "Zugriff erlauben",
  },
  screen: {
    title: () => 'Bildschirm <span class="serif">teilen?</span>',
    body: (q) =>
      `<p>${who(q)} möchte Ihren Bildschirm sehen, um das Problem besser zu verstehen.</p>` +
      list(["Nur ansehen, keine Steuerung",
            "Oben im Fenster sehen Sie, solange jemand zuschaut",
            "«Beenden» stoppt alles sofort"]),
    allow: "Bildschirm teilen",
  },
  control: {
    title: () => 'Steuerung <span class="serif">erlauben?</span>',
    body: (q) =>
      `<p>${who(q)} möchte Ihre Maus und Tastatur bedienen.</p>` +
      list(["Sie können jederzeit selbst eingreifen", "«Beenden» stoppt die Steuerung sofort"]),
    allow: "Steuerung erlauben",
  },
  lock: {
    title: () => 'Eingaben <span class="serif">sperren?</span>',
    body: (q) =>
      `<p>${who(q)} möchte Ihre Maus und Tastatur kurz sperren, damit nichts dazwischenkommt (z.B. bei Updates).</p>` +
      "<ul class=\"q-list\"><li>Mit <b>Strg+Alt+Entf</b> heben Sie die Sperre jederzeit auf</li>" +
      "<li>Die Sperre endet automatisch nach spätestens 15 Minuten</li></ul>",
    allow: "Sperren erlauben",
  },
  command: {
    title: () => 'Befehl <span class="serif">ausführen?</span>',
    body: (q) =>
      `<p>${who(q)} möchte diesen Befehl auf Ihrem Computer ausführen:</p>` +
      `<pre class="cmd">${esc(q.command)}</pre>` +
      (q.reason ? `<p><b>Grund:</b> ${esc(q.reason)}</p>` : ""),
    allow: "Ausführen",
  },
};

function who(q) {
  return `<span class="who">${esc(q.operator)}</span>`;
}

function list(items) {
  return '<ul class="q-list">' + items.map((item) => `<li>${item}</li>`).join("") + "</ul>";
}

function showQuestion(q) {
  question = q;
  questionShownAt = performance.now();
  // Own entries only: a kind such as "toString" must not find something of the object prototype.
  const kind = Object.hasOwn(questionKinds, q.kind) ? questionKinds[q.kind] : questionKinds.command;
  $("q-title").innerHTML = kind.title(q.operator);
  $("q-body").innerHTML = kind.body(q);
  $("q-allow").textContent = kind.allow;
  const overlay = $("overlay");
  overlay.classList.add("open");
  overlay.setAttribute("aria-hidden", "false");
  startCountdown(q);
  // The panel is still below the window while it slides in; scrolling it into view would shift
  // the whole page up.
  $("q-allow").focus({ preventScroll: true });
}

function startCountdown(q) {
  cancelAnimationFrame(countdownFrame);
  const total = Math.max(1, q.deadline - Date.now());
  const frame = () => {
    const left = Math.max(0, q.deadline - Date.now());
    $("q-bar").style.width = (left / total) * 100 + "%";
    if (left > 0 && question === q) countdownFrame = requestAnimationFrame(frame);
  };
  frame();
}

// Without an id the open question is closed whatever it is; with one only if it is that question.
function closeQuestion(id) {
  if (id !== undefined && question && question.id !== id) return;
  question = null;
  cancelAnimationFrame(countdownFrame);
  const overlay = $("overlay");
  overlay.classList.remove("open");
  overlay.setAttribute("aria-hidden", "true");
}

// A key press or double click meant for what was under the panel must not answer it.
function answerByButton(allow) {
  if (performance.now() - questionShownAt < kQuestionArmMs) return;
  answer(allow);
}

function answer(allow) {
  if (!question) return;
  const id = question.id;
  closeQuestion();
  call("Answer", id, allow);
}

async function checkPermissions() {
  if (!bound()) return;
  const p = await call("Permissions");
  if (!p) return;
  permissions = { screen: p.screen === true, control: p.control === true };
  const missing = !permissions.screen || !permissions.control;
  $("perm").hidden = !missing;
  $("perm-and").hidden = permissions.control;
  if (guidedStep && permissions.control && !permissions.screen && guidedStep !== "screen") {
    guidedStep = "screen";
    call("OpenPrivacy", "screen");
  }
  if (guidedStep) {
    $("perm-step").hidden = false;
    $("perm-step").textContent = !permissions.control
      ? "Schritt 1 von 2: Bedienungshilfen einschalten …"
      : !permissions.screen
        ? "Schritt 2 von 2: Bildschirmaufnahme einschalten, danach «App neu starten»."
        : "Fertig ✓";
  }
  setFlag("perm", missing);
}

async function guidePermissions() {
  await checkPermissions();
  guidedStep = permissions.control ? "screen" : "control";
  call("OpenPrivacy", guidedStep);
  await checkPermissions();
}

async function renderAdmin() {
  if (!bound()) return;
  const area = $("admin");
  const status = await call("AdminStatus");
  if (!status || status.os !== "windows") {
    area.hidden = true;
    return;
  }
  area.hidden = false;
  const failed = (err) => { area.innerHTML = `<span>⚠ ${esc(err.message)}</span>`; };
  if (status.service) {
    area.innerHTML = "<span>🛡 <b>Tarnu-Dienst aktiv</b> – Admin-Dialoge und Neustarts werden unterstützt.</span>";
  } else if (status.elevated) {
    area.innerHTML = "<span>🛡 <b>Administratorrechte aktiv</b></span>";
    const service = await call("ServiceStatus");
    if (service && !service.installed) {
      const button = adminButton("Dienst installieren", async () => {
        button.disabled = true;
        button.textContent = "Installiere …";
        try {
          await window.tarnu.call("InstallService");
          await renderAdmin();
        } catch (err) {
          failed(err);
        }
      });
    }
  } else {
    area.innerHTML = "<span>🛡 Ohne Administratorrechte.</span>";
    adminButton("Mit Admin-Rechten neu starten", () => window.tarnu.call("RelaunchAdmin").catch(failed));
  }
}

function adminButton(label, action) {
  const button = document.createElement("button");
  button.className = "btn secondary";
  button.textContent = label;
  button.addEventListener("click", action);
  $("admin").append(button);
  return button;
}

async function onUpdating(version) {
  if (version) {
    $("connecting-msg").textContent = "Wird aktualisiert auf Version " + version + " …";
    showView("connecting");
    return;
  }
  $("connecting-msg").textContent = "Verbinde mit Tarnu …";
  const snap = await call("GetSnapshot");
  if (snap?.state?.phase) renderState(snap.state);
}

let copyReset = 0;
async function copyCode() {
  await call("CopyCode");
  $("copy-label").textContent = "Kopiert ✓";
  clearTimeout(copyReset);
  copyReset = setTimeout(() => { $("copy-label").textContent = "Code kopieren"; }, kCopiedMs);
}

const actions = {
  minimise: () => call("Minimise"),
  quit: () => call("Quit"),
  end: () => call("End"),
  compact: () => call("SetCompact", true),
  details: () => call("SetCompact", false),
  relaunch: () => call("Relaunch"),
};
for (const button of all("[data-do]")) button.addEventListener("click", () => actions[button.dataset.do]());
$("copy").addEventListener("click", copyCode);
$("guide").addEventListener("click", guidePermissions);
$("restart").addEventListener("click", () => {
  $("feed").innerHTML = kPlaceholder;
  call("Connect");
});
$("chat").addEventListener("submit", (event) => {
  event.preventDefault();
  sendChat();
});
$("q-allow").addEventListener("click", () => answerByButton(true));
$("q-deny").addEventListener("click", () => answerByButton(false));
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && question) {
    event.preventDefault();
    answer(false);
  }
});

setInterval(() => { if (sessionStart) refreshElapsed(); }, 1000);
setInterval(() => { if (sessionStart || guidedStep) checkPermissions(); }, 1500);

async function start() {
  if (!bound()) {
    setTimeout(start, 50);
    return;
  }
  const t = window.tarnu;
  t.on("state", renderState);
  t.on("updating", onUpdating);
  t.on("activity", (a) => addActivity(a, true));
  t.on("question", showQuestion);
  t.on("question:closed", (id) => closeQuestion(String(id)));
  t.on("compact", applyCompact);
  t.on("chat", addChat);

  const snap = await call("GetSnapshot");
  if (!snap) return;
  $("footer").textContent = "Tarnu Fernwartung " + (snap.version ?? "");
  renderAdmin();
  document.body.classList.add("os-" + snap.os);
  applyCompact(snap.compact);
  if (snap.state?.phase) renderState(snap.state);
  for (const a of snap.activities ?? []) addActivity(a, false);
  if (snap.question) showQuestion(snap.question);
}
start();
