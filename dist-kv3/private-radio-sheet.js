// The Private Radio sheet: tunes, joins and manages the private nets of the
// radio the workspace has joined. Everything it shows comes from the "list"
// answer; names, codes and fingerprints come from other people, so the page is
// built with elements, text and attributes only, never from markup text.
const host = window.__KV3_HOST__;
const region = document.getElementById('nets');

const FINGERPRINT_PATTERN = '[0-9A-Fa-f \\-]{64,95}';
const CLOSE_FAILED = 'Use the window close button to return to KV-3.';
const COPY_FAILED = 'The text is selected. Press Ctrl+C to copy it.';

const state = {
  context: null, // context of the last successful list
  busy: false,
  manageNet: null, // net whose "Manage invitations and devices" is open
  settingsNet: null, // net whose "Net settings" is open
  actionSection: null, // "join" or "create"
  fingerprintOpen: false,
};

// --- building blocks ---------------------------------------------------------

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'text') node.textContent = value;
    else if (key === 'className') node.className = value;
    else if (key === 'on') for (const [name, fn] of Object.entries(value)) node.addEventListener(name, fn);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}

function button(text, onClick, className) {
  return el('button', { type: 'button', className, text, on: { click: onClick } });
}

// A collapsible section; `onToggle(open)` hears the user's openings and closings.
function section(summary, open, className, onToggle, ...children) {
  const details = el('details', { className, open }, el('summary', { text: summary }), ...children);
  details.addEventListener('toggle', () => onToggle && onToggle(details.open));
  return details;
}

// A one-field form; `submit(value)` gets the trimmed value once the browser's
// own validation has passed.
function form(fieldLabel, buttonText, input, submit) {
  input.required = true;
  input.setAttribute('autocomplete', 'off');
  input.setAttribute('spellcheck', 'false');
  const f = el('form', {}, el('label', {}, fieldLabel, input), el('button', { type: 'submit', text: buttonText }));
  f.addEventListener('submit', (event) => {
    event.preventDefault();
    run(() => submit(input.value.trim()));
  });
  return f;
}

function textInput(maxLength, value) {
  const input = el('input', { type: 'text', maxlength: maxLength });
  if (value !== undefined) input.value = value;
  return input;
}

function fingerprintInput() {
  const input = textInput(95);
  input.pattern = FINGERPRINT_PATTERN;
  return input;
}

// A label, a read-only box showing the value, and a Copy button.
function copyField(label, value) {
  const box = el('input', { type: 'text', readonly: true });
  box.value = value;
  box.addEventListener('focus', () => box.select());
  return el('div', { className: 'copy' },
    el('label', {}, label, box),
    el('button', { type: 'button', text: 'Copy', 'aria-label': `Copy ${label}`, on: { click: () => run(() => copy(box)) } }));
}

// --- the frame: connection line, status line, panel --------------------------

const workspaceText = el('span');
const statusLine = el('p', { className: 'status', role: 'status' });
const panel = el('div', { className: 'panel' });
region.append(el('div', { className: 'connection' }, workspaceText, button('Refresh', () => run(list))), statusLine, panel);

function showStatus(text) {
  statusLine.textContent = text;
}

function describe(failure) {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

// Every button and form goes through here: one action at a time.
async function run(action) {
  if (state.busy) return;
  state.busy = true;
  region.setAttribute('aria-busy', 'true');
  showStatus('');
  try {
    const text = await action();
    if (text) showStatus(text);
  } catch (failure) {
    showStatus(describe(failure));
  } finally {
    state.busy = false;
    region.removeAttribute('aria-busy');
  }
}

function send(action, args = {}) {
  if (!host) return Promise.reject('The program is unavailable.');
  return host.invoke('private_radio', { action, context: state.context, ...args });
}

async function closeSheet() {
  try {
    if (!host) throw new Error('unavailable');
    await host.invoke('close_private_radio');
  } catch (_) {
    showStatus(CLOSE_FAILED);
  }
}

// --- the list ---------------------------------------------------------------

function accessibleName(node) {
  return (node.getAttribute('aria-label') || node.textContent || '').trim();
}

// Where the keyboard focus was inside the panel, to find its like again.
function noteFocus() {
  const active = document.activeElement;
  if (!active || !panel.contains(active)) return null;
  const card = active.closest('[data-net]');
  return { net: card ? card.dataset.net : null, name: accessibleName(active) };
}

function visible(node) {
  return node.getClientRects().length > 0 && !node.disabled;
}

function restoreFocus(noted) {
  if (!noted || panel.contains(document.activeElement)) return;
  let scope = panel;
  if (noted.net !== null) {
    scope = [...panel.querySelectorAll('[data-net]')].find((card) => card.dataset.net === noted.net) || null;
  }
  const match = scope && [...scope.querySelectorAll('button, summary')].find(
    (node) => visible(node) && accessibleName(node) === noted.name);
  if (match) {
    match.focus({ preventScroll: true });
  } else {
    panel.querySelector('h2').focus();
  }
}

async function list() {
  const noted = noteFocus();
  let answer;
  try {
    answer = await send('list');
  } catch (failure) {
    state.context = null;
    workspaceText.textContent = '';
    panel.replaceChildren();
    throw failure;
  }
  const data = answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
  state.context = typeof data.context === 'string' ? data.context : null;
  workspaceText.textContent = `Workspace · ${data.workspace ?? ''}`;
  draw(data);
  restoreFocus(noted);
}

function netsOf(data) {
  const rooms = Array.isArray(data.rooms) ? data.rooms.filter((r) => r && typeof r === 'object') : [];
  const selected = typeof data.selected === 'string' ? data.selected : null;
  const tuned = rooms.filter((r) => r.id === selected);
  return { selected, ordered: [...tuned, ...rooms.filter((r) => r.id !== selected)], missing: selected !== null && tuned.length === 0 };
}

function statusWord(room, isSelected) {
  if (room.active !== true) return 'Awaiting approval';
  if (room.ready === true) return isSelected ? 'Tuned' : 'Ready to tune';
  return room.owned === true ? 'Set up on another device' : 'Verify organizer';
}

function draw(data) {
  const { selected, ordered, missing } = netsOf(data);
  const canManage = data.canManageNets === true;
  const nets = el('section', {}, el('h2', { text: 'Your private nets', tabindex: '-1' }));
  if (missing) nets.append(button('Untune unavailable net', () => run(untune)));
  if (ordered.length === 0) nets.append(el('p', { className: 'empty', text: 'No private nets yet.' }));
  for (const room of ordered) nets.append(card(room, room.id === selected, canManage));
  if (!canManage && ordered.some((r) => r.owned === true)) {
    nets.append(el('p', { className: 'hint', text: 'Rename and delete become available after the radio service is updated.' }));
  }

  const join = section('Join with an invitation', state.actionSection === 'join', 'action', (open) => remember('join', open),
    form('Invitation code', 'Request admission', textInput(76), requestAdmission));
  const sections = [join];
  if (data.canOrganize === true) {
    sections.push(section('Create net', state.actionSection === 'create', 'action', (open) => remember('create', open),
      form('New private net', 'Create net', textInput(48), createNet)));
  }
  const fingerprint = section('Device fingerprint', state.fingerprintOpen, 'action fingerprint',
    (open) => { state.fingerprintOpen = open; },
    copyField('This device’s fingerprint', typeof data.fingerprint === 'string' ? data.fingerprint : ''));
  sections.push(fingerprint);
  panel.replaceChildren(nets, ...sections);
}

function remember(name, open) {
  if (open) state.actionSection = name;
  else if (state.actionSection === name) state.actionSection = null;
}

function card(room, isSelected, canManage) {
  const id = String(room.id ?? '');
  const label = String(room.label ?? '');
  const owned = room.owned === true, ready = room.ready === true, active = room.active === true;
  const node = el('article', { className: isSelected ? 'card tuned' : 'card', 'data-net': id },
    el('h3', { text: label }),
    el('p', { className: 'role', text: `${owned ? 'Organizer' : 'Guest'} · ${statusWord(room, isSelected)}` }));
  if (isSelected) node.append(button('Untune', () => run(untune)));
  if (ready && !isSelected) node.append(button('Tune', () => run(() => tune(id)), 'tune'));
  if (active && !ready && !owned) {
    node.append(el('p', { className: 'hint', text: 'Get the organizer’s full fingerprint through a contact you already trust.' }),
      form('Organizer’s fingerprint', 'Verify device', fingerprintInput(), (value) => verify(id, value)));
  }
  if (owned && ready) node.append(manageSection(id));
  if (owned && canManage) node.append(settingsSection(id, label, room.revision, isSelected));
  return node;
}

// --- actions ----------------------------------------------------------------

async function untune() {
  await send('untune');
  await list();
}

async function tune(netId) {
  await send('select', { netId });
  await closeSheet();
}

async function verify(netId, fingerprint) {
  await send('verify', { netId, fingerprint });
  await list();
  return 'Organizer verified. You can tune this net.';
}

async function requestAdmission(text) {
  await send('claim', { text });
  state.actionSection = null;
  state.fingerprintOpen = true;
  await list();
  return 'Request sent. Share your full device fingerprint with the organizer.';
}

async function createNet(text) {
  await send('create', { text });
  if (state.actionSection === 'create') state.actionSection = null;
  await list();
  return 'Private net created.';
}

function settingsSection(netId, label, revision, isSelected) {
  const rename = form('Net name', 'Save name', textInput(48, label), async (text) => {
    await send('rename', { netId, text, revision });
    await list();
    return 'Net renamed.';
  });
  const remove = section('Delete net', false, 'inner delete', null,
    el('p', { className: 'hint', text: 'Everyone loses access and all invitations stop working. You can’t undo this.' }),
    button(`Delete ${label}`, () => run(async () => {
      await send('delete', { netId, revision });
      if (isSelected) {
        try { await send('untune'); } catch (_) { /* the net is gone either way */ }
      }
      await list();
      return 'Private net deleted.';
    }), 'danger'));
  return section('Net settings', state.settingsNet === netId, 'inner', (open) => {
    if (open) state.settingsNet = netId;
    else if (state.settingsNet === netId) state.settingsNet = null;
  }, rename, remove);
}

function manageSection(netId) {
  const invitation = el('div', { className: 'invitation' });
  const requests = el('div', { className: 'requests' });
  const refresh = () => run(() => refreshRequests(netId, requests));
  const details = section('Manage invitations and devices', state.manageNet === netId, 'inner', (open) => {
    if (open && state.manageNet !== netId) {
      state.manageNet = netId;
      refresh();
    } else if (!open && state.manageNet === netId) {
      state.manageNet = null;
    }
  }, invitation,
  button('Create an invitation', () => run(async () => {
    const answer = await send('invite', { netId });
    const code = answer && typeof answer.code === 'string' ? answer.code : '';
    const field = copyField('One-time invitation · Valid for 5 minutes', code);
    invitation.replaceChildren(field);
    field.querySelector('input').focus();
    state.fingerprintOpen = true;
    const fingerprint = panel.querySelector('details.fingerprint');
    if (fingerprint) fingerprint.open = true;
  })),
  button('Refresh requests', refresh),
  requests);
  // A redraw shows the requests last fetched for this net.
  if (state.manageNet === netId && lastRequests.netId === netId) drawRequests(netId, requests, lastRequests.pending, lastRequests.members);
  return details;
}

const lastRequests = { netId: null, pending: [], members: [] };

async function refreshRequests(netId, container) {
  const [pending, members] = await Promise.all([send('pending', { netId }), send('members', { netId })]);
  lastRequests.netId = netId;
  lastRequests.pending = Array.isArray(pending) ? pending : [];
  lastRequests.members = Array.isArray(members) ? members : [];
  drawRequests(netId, container, lastRequests.pending, lastRequests.members);
}

function fingerprintText(entry) {
  return entry && typeof entry.fingerprint === 'string' ? entry.fingerprint : '';
}

function drawRequests(netId, container, pending, members) {
  const again = () => refreshRequests(netId, container);
  const parts = [el('h4', { text: 'Pending admission' })];
  if (pending.length === 0) parts.push(el('p', { className: 'empty', text: 'No requests waiting.' }));
  for (const entry of pending) {
    const account = entry ? entry.account : null;
    parts.push(el('div', { className: 'entry' },
      el('p', { className: 'hint', text: 'Compare this with the full fingerprint the guest sent through a trusted contact.' }),
      copyField('Fingerprint from request', fingerprintText(entry)),
      form('Fingerprint supplied by the applicant', 'Approve device', fingerprintInput(), async (fingerprint) => {
        await send('approve', { netId, fingerprint, account });
        await again();
        return 'Device approved.';
      }),
      button('Decline request', () => run(async () => {
        await send('remove', { netId, account });
        await again();
      }))));
  }
  parts.push(el('h4', { text: 'Admitted devices' }));
  if (members.length === 0) parts.push(el('p', { className: 'empty', text: 'No other devices admitted.' }));
  for (const entry of members) {
    const account = entry ? entry.account : null;
    parts.push(el('div', { className: 'entry' },
      copyField('Admitted device fingerprint', fingerprintText(entry)),
      button('Remove device', () => run(async () => {
        if (!(await confirmRemoval())) return;
        await send('remove', { netId, account });
        await again();
      }), 'danger')));
  }
  container.replaceChildren(...parts);
}

// The question before a device is removed, answered in the page. A stray
// Enter must not remove anything: Cancel holds the focus, so Enter cancels,
// and Remove takes a click or Tab then Enter. Escape cancels too (the
// dialog's own cancel closes it with no answer) and leaves the sheet open.
function confirmRemoval() {
  return new Promise((resolve) => {
    const dialog = el('dialog', { className: 'confirm', 'aria-label': 'Remove device' },
      el('p', { text: 'Remove this device from the private net?' }));
    const answer = (yes) => () => dialog.close(yes ? 'yes' : 'no');
    const cancel = button('Cancel', answer(false));
    cancel.autofocus = true;
    dialog.append(el('div', { className: 'buttons' }, cancel, button('Remove', answer(true), 'danger')));
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(dialog.returnValue === 'yes');
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}

async function copy(box) {
  try {
    await navigator.clipboard.writeText(box.value);
    return 'Copied.';
  } catch (_) {
    box.focus();
    box.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (_) {
      copied = false;
    }
    if (!copied) throw COPY_FAILED;
    return 'Copied.';
  }
}

// --- closing ------------------------------------------------------------------

document.getElementById('done').addEventListener('click', closeSheet);
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape' || event.defaultPrevented) return;
  if (document.querySelector('dialog[open]')) return; // the question takes its own Escape
  closeSheet();
});

run(list);
