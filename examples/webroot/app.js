// The device page: store keys through /_api/, kept up to date by the change
// feed on /_events/, a script call, an upload, a backend page and the
// server's status, all with plain browser APIs.
'use strict';

// The script that answers calls; saving fields names it too, because the
// server checks that a request's method is a script before storing fields.
// Without an id no script is started.
const SCRIPT = 'hello';
const API = '/_api/';
// Server-Sent Events of the listed prefixes: a snapshot, then each change.
const EVENTS = '/_events/';
// The store's word for every key, as a prefix.
const ALL_KEYS = '__all__';
const UPLOAD = '/_upload';
const TEMP = '/_temp/';
const BACKEND_PAGE = '/status.html';
const RESULT = '/_result/';
const CALL_ID_LIMIT = 99999999;          // ids have at most 8 digits
// The server answers calls that ran out of time when a request arrives;
// asking for the result now and then makes that answer come on time.
const NUDGE_MS = 5000;
// The server gives up on a call after 25 s; past this the page does too.
const CALL_GIVE_UP_MS = 45000;
// The long job (examples/methods keeps its answer): its id survives a
// reload in sessionStorage, and the page waits for the answer by id.
const LONG_JOB = 'longjob';
const LONG_JOB_KEY = 'longJobId';
const LONG_WAIT_S = 30;                   // per /_result/<id>?wait= request (60 at most)
const UNKNOWN_CALL = -1;
const UNSAFE_NAME = /[^A-Za-z0-9._-]/g;   // upload names become file names
// The device's login (served by the backend) guards the store, scripts and
// uploads: a 401 from them sends the browser to the login page, which
// comes back here afterwards.
const LOGIN_PAGE = '/login.html';
const UNAUTHORIZED = 401;
const FORBIDDEN = 403;
// webkvd answers 503 with this text when it cannot ask the login (the
// backend is down, or answers nothing usable).
const SERVICE_UNAVAILABLE = 503;
const LOGIN_DOWN_TEXT = 'the login service is not answering';

// What the API's result codes mean, for people.
const LIST_ERRORS = {
  '-4': 'Enter at least one prefix (the list may be at most 4090 characters).',
  '-6': 'The store daemon cannot be reached.',
};
const CALL_ERRORS = {
  '-1': 'The server could not read the request.',
  '-2': 'The script does not exist on the device or may not be run.',
  '-3': 'The request names no script.',
  '-5': 'The store daemon cannot be reached; nothing was saved.',
  '-6': 'The script gave no answer within 25 seconds (or its parameters were too long).',
  '-7': 'This job is already running.',
};
const MESSAGES = {
  listing: 'Listing…',
  live: 'Live: changes made anywhere show up here as they happen.',
  liveReconnecting: 'Live updates interrupted; reconnecting…',
  liveStopped: 'Live updates stopped; list again to restart them.',
  listed: (n) => `${n} key${n === 1 ? '' : 's'} listed.`,
  badListing: 'The device sent a listing this page cannot read.',
  saving: (k) => `Saving ${k}…`,
  saved: (k) => `Saved ${k}.`,
  noKey: 'A key is needed.',
  gaveUp: 'No answer came from the device.',
  waiting: (s) => `Waiting for the script… ${s} s`,
  answered: 'The script answered.',
  uploading: (p) => `Uploading… ${p}%`,
  uploaded: (n) => `Stored ${n} bytes.`,
  uploadFailed: (s) => `The upload failed (${s}).`,
  network: 'The device cannot be reached.',
  forbidden: 'This login may not do that.',
  loginDown: 'The device\'s login service is not answering; try again once it runs.',
  unknownCode: (c) => `The server answered with error ${c}.`,
  jobRunning: (s) => `The job is running… ${s} s`,
  jobDone: 'The job answered.',
  jobExit: (c) => `The job ended with exit code ${c} without an answer.`,
  jobSignal: (n) => `The job was ended by signal ${n}.`,
  jobTimeout: 'The job ran out of time and was stopped.',
  jobUnknown: 'The device knows nothing of this job any more.',
  backendOk: 'Served by the backend through webkvd.',
  backendDown: 'No backend answers (start webkvd with -r host:port).',
};

const $ = (id) => document.getElementById(id);

function showStatus(el, text, kind) {
  el.textContent = text;
  el.className = 'status' + (kind ? ' ' + kind : '');
}

function toLogin() {
  location.assign(LOGIN_PAGE + '?next=' + encodeURIComponent(location.pathname + location.search));
}

// Replies of the login check, before any reply of the route itself.
class AccessError extends Error {}

function loginIsDown(status, text) {
  return status === SERVICE_UNAVAILABLE && text.trim() === LOGIN_DOWN_TEXT;
}

async function checkAccess(reply) {
  if (reply.status === UNAUTHORIZED) {
    toLogin();
    throw new AccessError(MESSAGES.network);
  }
  if (reply.status === FORBIDDEN) throw new AccessError(MESSAGES.forbidden);
  if (reply.status === SERVICE_UNAVAILABLE && loginIsDown(reply.status, await reply.clone().text())) {
    throw new AccessError(MESSAGES.loginDown);
  }
}

function failureText(e) {
  return e instanceof AccessError ? e.message : MESSAGES.network;
}

function codeMessage(table, code) {
  return table[String(code)] || MESSAGES.unknownCode(code);
}

// POST /_api/; resolves to the whole reply document.
async function apiCall(body, signal) {
  const reply = await fetch(API, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal,
  });
  await checkAccess(reply);
  return JSON.parse(await reply.text());
}

// POST /_api/; resolves to the reply's "result" value.
async function apiPost(body, signal) {
  return (await apiCall(body, signal)).result;
}

// --- store keys ----------------------------------------------------------

async function saveField(key, value, statusEl) {
  if (!key) return showStatus(statusEl, MESSAGES.noKey, 'error');
  showStatus(statusEl, MESSAGES.saving(key));
  try {
    const result = await apiPost({ method: SCRIPT, fields: { [key]: value } });
    if (result === 0) showStatus(statusEl, MESSAGES.saved(key), 'ok');
    else showStatus(statusEl, codeMessage(CALL_ERRORS, result), 'error');
  } catch (e) {
    showStatus(statusEl, failureText(e), 'error');
  }
}

function keyRow(key, value) {
  const row = document.createElement('tr');
  row.dataset.key = key;
  const keyCell = document.createElement('td');
  keyCell.className = 'key';
  keyCell.textContent = key;
  const valueCell = document.createElement('td');
  const input = document.createElement('input');
  input.value = value;
  input.setAttribute('aria-label', 'value of ' + key);
  valueCell.append(input);
  const actionCell = document.createElement('td');
  actionCell.className = 'action';
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = 'Save';
  button.addEventListener('click', () => saveField(key, input.value, $('save-status')));
  actionCell.append(button);
  row.append(keyCell, valueCell, actionCell);
  return row;
}

function showGroups(prefixes, groups) {
  const holder = $('key-groups');
  holder.replaceChildren();
  let count = 0;
  groups.forEach((entries, i) => {
    const table = document.createElement('table');
    table.createCaption().textContent = prefixes[i] + '*';
    const keys = Object.keys(entries).sort();
    for (const key of keys) table.append(keyRow(key, entries[key]));
    if (keys.length === 0) {
      const row = table.insertRow();
      row.insertCell().textContent = '(no keys)';
    }
    count += keys.length;
    holder.append(table);
  });
  return count;
}

// What the page shows: the listed prefixes and the value of every key under them.
const shown = { prefixes: [], values: {} };
let feed = null;

function under(prefix, key) {
  return prefix === ALL_KEYS || key.startsWith(prefix);
}

function render() {
  const groups = shown.prefixes.map((p) =>
    Object.fromEntries(Object.entries(shown.values).filter(([key]) => under(p, key))));
  return showGroups(shown.prefixes, groups);
}

// One key's new value (undefined: the key is gone).  An input being edited
// keeps what the user typed.
function applyChange(key, value) {
  if (shown.values[key] === value) return;
  if (value === undefined) {
    delete shown.values[key];
    render();
    return;
  }
  shown.values[key] = value;
  const rows = [...document.querySelectorAll('tr[data-key]')].filter((r) => r.dataset.key === key);
  if (rows.length === 0) {
    render();
    return;
  }
  for (const row of rows) {
    const input = row.querySelector('input');
    if (input !== document.activeElement) input.value = value;
  }
}

// Follows the prefixes through the change feed; the browser reconnects by
// itself after a network failure and is given what it missed.
function follow(prefixes) {
  if (feed) feed.close();
  const statusEl = $('live-status');
  feed = new EventSource(EVENTS + prefixes.map(encodeURIComponent).join(','));
  feed.addEventListener('snapshot', (ev) => {
    const all = JSON.parse(ev.data);
    for (const key of Object.keys(shown.values)) if (!(key in all)) applyChange(key, undefined);
    for (const [key, value] of Object.entries(all)) applyChange(key, value);
    showStatus(statusEl, MESSAGES.live, 'ok');
  });
  feed.addEventListener('change', (ev) => {
    const change = JSON.parse(ev.data);
    applyChange(change.key, change.value);
  });
  feed.addEventListener('remove', (ev) => applyChange(JSON.parse(ev.data).key, undefined));
  feed.addEventListener('error', () => {
    if (feed.readyState === EventSource.CLOSED) showStatus(statusEl, MESSAGES.liveStopped, 'error');
    else showStatus(statusEl, MESSAGES.liveReconnecting);
  });
}

// Lists the prefixes once (which also finds out whether the login is
// needed), then follows them.
async function listKeys() {
  const statusEl = $('list-status');
  // The server splits the list at commas and skips empty pieces.
  const prefixes = $('prefixes').value.split(',').map((p) => p.trim()).filter((p) => p);
  showStatus(statusEl, MESSAGES.listing);
  let reply;
  try {
    const answer = await fetch(API + prefixes.map(encodeURIComponent).join(','));
    await checkAccess(answer);
    reply = await answer.text();
  } catch (e) {
    return showStatus(statusEl, failureText(e), 'error');
  }
  let result;
  try {
    result = JSON.parse(reply).result;
  } catch (e) {
    return showStatus(statusEl, MESSAGES.badListing, 'error');
  }
  if (!Array.isArray(result)) return showStatus(statusEl, codeMessage(LIST_ERRORS, result), 'error');
  shown.prefixes = prefixes;
  shown.values = Object.assign({}, ...result);
  showStatus(statusEl, MESSAGES.listed(render()), 'ok');
  if (prefixes.length > 0) follow(prefixes);
}

// --- script call ---------------------------------------------------------

async function runScript() {
  const statusEl = $('script-status');
  const out = $('script-result');
  const button = $('script-run');
  const name = $('script-name').value.trim() || 'world';
  const delay = $('script-delay').value || '0';
  const id = 1 + Math.floor(Math.random() * CALL_ID_LIMIT);
  const started = Date.now();
  const tick = () => showStatus(statusEl, MESSAGES.waiting(Math.round((Date.now() - started) / 1000)));
  tick();
  const timer = setInterval(tick, 1000);
  const nudge = setInterval(() => fetch(RESULT + id).catch(() => {}), NUDGE_MS);
  const abort = new AbortController();
  const giveUp = setTimeout(() => abort.abort(), CALL_GIVE_UP_MS);
  button.disabled = true;
  out.textContent = '';
  try {
    const result = await apiPost({ method: SCRIPT, id, params: [name, delay] }, abort.signal);
    if (typeof result === 'string') {
      out.textContent = result;
      showStatus(statusEl, MESSAGES.answered, 'ok');
    } else {
      showStatus(statusEl, codeMessage(CALL_ERRORS, result), 'error');
    }
  } catch (e) {
    showStatus(statusEl, abort.signal.aborted ? MESSAGES.gaveUp : failureText(e), 'error');
  } finally {
    clearInterval(timer);
    clearInterval(nudge);
    clearTimeout(giveUp);
    button.disabled = false;
  }
}

// --- long job ------------------------------------------------------------

// Shows a final answer of the job; false while it still runs.
function showJobAnswer(answer) {
  const statusEl = $('long-job-status');
  if (answer === UNKNOWN_CALL) {
    showStatus(statusEl, MESSAGES.jobUnknown, 'error');
  } else if (typeof answer.result === 'string') {
    $('long-job-result').textContent = answer.result;
    showStatus(statusEl, MESSAGES.jobDone, 'ok');
  } else if (answer.state === 'running') {
    return false;
  } else if (answer.timeout) {
    showStatus(statusEl, MESSAGES.jobTimeout, 'error');
  } else if ('exit' in answer) {
    showStatus(statusEl, MESSAGES.jobExit(answer.exit), 'error');
  } else if ('signal' in answer) {
    showStatus(statusEl, MESSAGES.jobSignal(answer.signal), 'error');
  } else {
    showStatus(statusEl, codeMessage(CALL_ERRORS, answer.result), 'error');
  }
  return true;
}

// Waits for the answer of job id, however long it takes, a request at a time.
async function followJob(id, started) {
  const button = $('long-job-run');
  const tick = () => showStatus($('long-job-status'), MESSAGES.jobRunning(Math.round((Date.now() - started) / 1000)));
  tick();
  const timer = setInterval(tick, 1000);
  button.disabled = true;
  try {
    for (;;) {
      const reply = await fetch(`${RESULT}${id}?wait=${LONG_WAIT_S}`);
      await checkAccess(reply);
      if (showJobAnswer(JSON.parse(await reply.text()))) break;
    }
    sessionStorage.removeItem(LONG_JOB_KEY);
  } catch (e) {
    showStatus($('long-job-status'), failureText(e), 'error');
  } finally {
    clearInterval(timer);
    button.disabled = false;
  }
}

async function runLongJob() {
  const id = 1 + Math.floor(Math.random() * CALL_ID_LIMIT);
  const started = Date.now();
  sessionStorage.setItem(LONG_JOB_KEY, JSON.stringify({ id, started }));
  $('long-job-result').textContent = '';
  $('long-job-run').disabled = true;
  try {
    // The call's own request waits 25 s at most; then the job is followed by id.
    const answer = await apiCall({ method: LONG_JOB, id });
    if (showJobAnswer(answer)) {
      sessionStorage.removeItem(LONG_JOB_KEY);
      $('long-job-run').disabled = false;
      return;
    }
  } catch (e) {
    // A lost connection does not end the job: it is followed by id below.
  }
  followJob(id, started);
}

// A job started before a reload is found again.
function resumeLongJob() {
  const saved = sessionStorage.getItem(LONG_JOB_KEY);
  if (!saved) return;
  try {
    const { id, started } = JSON.parse(saved);
    if (Number.isInteger(id)) followJob(id, Number(started) || Date.now());
  } catch (e) {
    sessionStorage.removeItem(LONG_JOB_KEY);
  }
}

// --- upload --------------------------------------------------------------

function uploadName(file) {
  // The file is stored under its form field name: keep it a plain name.
  const name = file.name.replace(UNSAFE_NAME, '_').replace(/^\.+/, '');
  return name || 'upload';
}

function upload() {
  const file = $('upload-file').files[0];
  const statusEl = $('upload-status');
  const bar = $('upload-progress');
  const link = $('upload-link');
  if (!file) return;
  const name = uploadName(file);
  const form = new FormData();
  form.append(name, file, name);
  const xhr = new XMLHttpRequest();
  xhr.open('POST', UPLOAD);
  bar.value = 0;
  link.replaceChildren();
  $('upload-button').disabled = true;
  xhr.upload.addEventListener('progress', (ev) => {
    if (!ev.lengthComputable) return;
    bar.value = Math.round((100 * ev.loaded) / ev.total);
    showStatus(statusEl, MESSAGES.uploading(bar.value));
  });
  xhr.addEventListener('loadend', () => {
    $('upload-button').disabled = false;
    if (xhr.status === UNAUTHORIZED) return toLogin();
    if (loginIsDown(xhr.status, xhr.responseText)) return showStatus(statusEl, MESSAGES.loginDown, 'error');
    let reply = null;
    try {
      reply = JSON.parse(xhr.responseText);
    } catch (e) {
      reply = null;
    }
    if (xhr.status !== 200 || !reply) {
      const why = xhr.status ? xhr.status + ' ' + xhr.statusText : MESSAGES.network;
      return showStatus(statusEl, MESSAGES.uploadFailed(why), 'error');
    }
    bar.value = 100;
    showStatus(statusEl, MESSAGES.uploaded(reply.filelength), 'ok');
    const a = document.createElement('a');
    a.href = TEMP + encodeURIComponent(name);
    a.textContent = TEMP + name;
    a.target = '_blank';
    a.id = 'uploaded-file';
    link.append(a);
  });
  xhr.send(form);
}

// --- backend -------------------------------------------------------------

async function showBackend() {
  const statusEl = $('backend-status');
  try {
    const reply = await fetch(BACKEND_PAGE, { method: 'HEAD' });
    if (!reply.ok) throw new Error(String(reply.status));
    showStatus(statusEl, MESSAGES.backendOk, 'ok');
    $('backend-frame').src = BACKEND_PAGE;
  } catch (e) {
    showStatus(statusEl, MESSAGES.backendDown, 'error');
  }
}

// --- status --------------------------------------------------------------

const STATUS_PAGE = '/_status';
// The figures shown, each from one member of the page (section, member).
const STATUS_ROWS = [
  ['Up for (s)', (s) => s.server.uptime_seconds],
  ['Version', (s) => s.server.version],
  ['Server restarts', (s) => s.server.restarts],
  ['Connections open / cap', (s) => `${s.connections.open} / ${s.connections.cap}`],
  ['Calls waiting', (s) => s.calls.pending],
  ['Oldest call (s)', (s) => s.calls.oldest_age_seconds],
  ['Scripts running / cap', (s) => `${s.scripts.running.script} / ${s.scripts.cap.script}`],
  ['CGI programs running / cap', (s) => `${s.scripts.running.cgi} / ${s.scripts.cap.cgi}`],
  ['Request bodies (bytes) / budget', (s) => `${s.budgets.body_bytes} / ${s.budgets.body_limit_bytes}`],
  ['Upload space free / reserve (bytes)',
    (s) => `${s.budgets.upload_free_bytes} / ${s.budgets.upload_reserve_bytes}`],
  ['Backend links idle / busy', (s) => `${s.backend.idle} / ${s.backend.busy}`],
  ['Store round trips', (s) => s.store.round_trips_total],
  ['Store p50 / p99 (µs)', (s) => `${s.store.latency_p50_us} / ${s.store.latency_p99_us}`],
  ['TLS handshakes (resumed)', (s) => `${s.tls.handshakes_total} (${s.tls.resumptions_total})`],
];
const STATUS_MESSAGES = {
  loading: 'Reading the status…',
  shown: 'Status as of now.',
  refused: 'The status is for the device itself (or a login with access).',
  unreadable: 'The status page could not be read.',
};

async function showDeviceStatus() {
  const statusEl = $('status-status');
  const rows = $('status-rows');
  showStatus(statusEl, STATUS_MESSAGES.loading);
  let page = null;
  try {
    const reply = await fetch(STATUS_PAGE, { cache: 'no-store' });
    // A refusal is shown here; the page does not leave for the login.
    if (reply.status === UNAUTHORIZED || reply.status === FORBIDDEN) {
      return showStatus(statusEl, STATUS_MESSAGES.refused, 'error');
    }
    if (!reply.ok) throw new Error(String(reply.status));
    page = await reply.json();
  } catch (e) {
    return showStatus(statusEl, STATUS_MESSAGES.unreadable, 'error');
  }
  rows.replaceChildren();
  for (const [label, value] of STATUS_ROWS) {
    const tr = document.createElement('tr');
    const th = document.createElement('th');
    const td = document.createElement('td');
    th.textContent = label;
    try {
      td.textContent = String(value(page));
    } catch (e) {
      td.textContent = '–';  // a member this server does not have
    }
    tr.append(th, td);
    rows.append(tr);
  }
  showStatus(statusEl, STATUS_MESSAGES.shown, 'ok');
}

// --- wiring --------------------------------------------------------------

function onSubmit(id, action) {
  $(id).addEventListener('submit', (ev) => {
    ev.preventDefault();
    action();
  });
}

onSubmit('list-form', listKeys);
onSubmit('new-key-form', async () => {
  await saveField($('new-key').value.trim(), $('new-value').value, $('save-status'));
  listKeys();
});
onSubmit('script-form', runScript);
onSubmit('upload-form', upload);
$('status-refresh').addEventListener('click', showDeviceStatus);
$('long-job-run').addEventListener('click', runLongJob);
resumeLongJob();
listKeys();
showBackend();
