// The launcher page of the controls window: opens the public radio, shows the
// installed version, checks for updates and installs one with a restart.
const host = window.__KV3_HOST__;

const PUBLIC_SLUG = 'qdr-corp';
const UNREACHABLE = 'The update service could not be reached. Your installed radio is unchanged.';
const LINUX_PACKAGE =
  'This Linux package is updated from the download page. Choose the latest package for your installation.';

const statusLine = document.getElementById('status');
const publicButton = document.getElementById('public');
const updatesButton = document.getElementById('updates');
const versionText = document.getElementById('installed-version');

// True while "Open public radio" or an update check runs.
let busy = false;

function call(command, args) {
  if (!host) return Promise.reject('The program is unavailable.');
  return host.invoke(command, args);
}

// A failure as the user reads it: a command's message arrives as plain text;
// the page's own errors read "Error: …".
function describe(failure) {
  return typeof failure === 'string' ? failure : String(failure);
}

// Replaces the whole status line: a text, and optionally a button after a blank.
function showStatus(text, button) {
  if (button) {
    statusLine.replaceChildren(text, ' ', button);
  } else {
    statusLine.replaceChildren(text);
  }
}

async function openPublicRadio() {
  if (busy) return;
  busy = true;
  showStatus('Opening your radio…');
  try {
    await call('open_workspace', { slug: PUBLIC_SLUG });
    showStatus('Radio is open. You can return here to manage your account.');
  } catch (failure) {
    showStatus(describe(failure));
  } finally {
    busy = false;
  }
}

async function checkForUpdates() {
  if (busy) return;
  busy = true;
  showStatus('Checking for an KV-3 update…');
  try {
    const installation = await call('get_installation');
    if (!installation || installation.automaticUpdates !== true) {
      showStatus(LINUX_PACKAGE);
      await call('open_downloads');
      return;
    }
    const update = await call('updater.check');
    if (!update) {
      showStatus('KV-3 is up to date.');
      return;
    }
    showStatus(`KV-3 ${update.version} is available. Close your radio before installing.`, installButton(update));
  } catch (_) {
    showStatus(UNREACHABLE);
  } finally {
    busy = false;
  }
}

function installButton(update) {
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = 'Install and restart';
  button.addEventListener('click', () => install(update, button));
  return button;
}

// Runs beside the busy flag: a check or an opening meanwhile replaces the
// status line, and a failure here writes its message over it again.
async function install(update, button) {
  button.disabled = true;
  try {
    const open = await call('get_workspaces');
    if (Array.isArray(open) && open.length > 0) throw new Error('Close all radio windows before installing.');
    await call('updater.download', { id: update.id });
    await call('updater.install', { id: update.id });
    await call('process.restart');
  } catch (failure) {
    button.disabled = false;
    showStatus(describe(failure), button);
  }
}

async function showVersion() {
  try {
    const version = await call('app.version');
    versionText.textContent = `Installed ${version}`;
  } catch (_) {
    versionText.textContent = 'Installed version unavailable';
  }
}

async function followSections() {
  if (!host) return;
  try {
    await host.listen('ulmix:native-section', (event) => {
      if (event.payload === 'updates') checkForUpdates();
    });
  } catch (_) {
    // Without the section events the buttons still work.
  }
}

publicButton.addEventListener('click', openPublicRadio);
updatesButton.addEventListener('click', checkForUpdates);
showVersion();
followSections();
