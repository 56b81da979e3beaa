// The console's frame: which page shows (from the address's #/name), the header with its
// navigation and sign-out, the notices that the engine and other consoles send, and the
// session that every page needs.
import * as api from './api.js';
import { h, fill, notice } from './ui.js';
import * as signin from './views/signin.js';
import * as overview from './views/overview.js';
import * as activity from './views/activity.js';
import * as accounts from './views/accounts.js';
import * as services from './views/services.js';
import * as history from './views/history.js';
import * as cache from './views/cache.js';
import * as dialer from './views/dialer.js';
import * as rights from './views/rights.js';
import * as scheduler from './views/scheduler.js';

const pages = [
  { name: 'overview', title: 'Overview', view: overview },
  { name: 'activity', title: 'Activity', view: activity },
  { name: 'accounts', title: 'Accounts', view: accounts },
  { name: 'services', title: 'Services', view: services },
  { name: 'history', title: 'History', view: history },
  { name: 'cache', title: 'Cache', view: cache },
  { name: 'dialer', title: 'Dialer', view: dialer },
  { name: 'rights', title: 'Rights', view: rights },
  { name: 'scheduler', title: 'Scheduler', view: scheduler },
];

let cleanup = [];
let signinNote = '';

function pageName() {
  const name = location.hash.replace(/^#\/?/, '');
  return pages.some((page) => page.name === name) || name === 'signin' ? name : 'overview';
}

function unmount() {
  for (const stop of cleanup) stop();
  cleanup = [];
}

function renderHeader(current) {
  const header = document.getElementById('top');
  const signedIn = !!api.currentSession().csrfToken && !api.currentSession().mustChangePassword;
  header.hidden = !signedIn;
  if (!signedIn) return;
  const nav = h('nav', { 'aria-label': 'Pages' },
    h('ul', {}, pages.map((page) => h('li', {},
      h('a', { href: `#/${page.name}`, 'aria-current': page.name === current ? 'page' : undefined },
        page.title)))));
  const signOut = h('button', { type: 'button', class: 'button subtle' }, 'Sign out');
  signOut.addEventListener('click', async () => {
    try {
      await api.post('/api/logout');
    } catch {
      // Signed out already, or the server is gone: the page forgets the session either way.
    }
    api.clearSession();
    signinNote = 'You have signed out.';
    go('signin');
  });
  fill(header,
    h('a', { class: 'brand', href: '#/overview' }, h('span', { class: 'brand-mark', 'aria-hidden': 'true' }), 'Korvane'),
    nav,
    h('div', { class: 'who' }, h('span', { class: 'who-name', title: 'Signed in as' }, api.currentSession().user), signOut));
  const warning = document.getElementById('insecure');
  warning.hidden = !api.currentSession().insecure;
}

function go(name) {
  if (location.hash !== `#/${name}`) location.hash = `#/${name}`;
  else show();
}

// Shows the page the address names; a page other than sign-in needs a session.
async function show() {
  unmount();
  let name = pageName();
  const main = document.getElementById('main');
  const session = api.currentSession();
  if (name !== 'signin' && (!session.csrfToken || session.mustChangePassword)) {
    name = 'signin';
  } else if (name === 'signin' && session.csrfToken && !session.mustChangePassword) {
    name = 'overview';
  }
  renderHeader(name);
  const page = pages.find((one) => one.name === name);
  document.title = page ? `${page.title} · Korvane console` : 'Sign in · Korvane console';
  fill(main);
  main.dataset.page = name;
  if (name === 'signin') {
    const note = signinNote;
    signinNote = '';
    signin.mount(main, { note, done: () => { startLive(); go('overview'); } });
    return;
  }
  startLive();
  const stops = await page.view.mount(main);
  if (Array.isArray(stops)) cleanup.push(...stops);
  else if (typeof stops === 'function') cleanup.push(stops);
  main.focus({ preventScroll: true });
}

// What every page shares while signed in: the event stream and the engine's own words.
let liveStarted = false;
function startLive() {
  api.openEvents();
  if (liveStarted) return;
  liveStarted = true;
  api.on('message-box', (data) => notice(data.text2 || '', { kind: 'error', title: data.text1 || 'Message' }));
  api.on('message', (data) => notice(data.text3 || '', {
    kind: 'message', title: `Message from ${data.text2 || 'a console'} at ${data.text1 || 'an unknown address'}` }));
  api.on('empty-message', (data) => notice('(no text)', {
    kind: 'message', title: `Message from ${data.text2 || 'a console'} at ${data.text1 || 'an unknown address'}` }));
}

// A connection that came back keeps the page as it stands, with whatever is being typed in
// its forms: the event stream opens again and the page reads its lists again.
function reconnected() {
  const session = api.currentSession();
  const main = document.getElementById('main');
  if (main.dataset.page && main.dataset.page !== 'signin' && session.csrfToken && !session.mustChangePassword) {
    startLive();
    api.reloadLists();
  } else {
    show();
  }
}

api.setSessionHandlers(
  (words) => {
    signinNote = words;
    go('signin');
  },
  reconnected,
);

async function start() {
  try {
    api.adoptSession(await api.get('/api/session'));
  } catch (error) {
    api.clearSession();
    if (error.status === 502) api.showBanner('The connection to the engine was lost: sign in again once it is back.');
  }
  window.addEventListener('hashchange', show);
  show();
}

start();
