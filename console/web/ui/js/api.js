// The page's one way to the web console's server: JSON calls with the security token on every
// change, errors as the server's words, the lost-connection banner with its reconnect, and the
// engine's live events.

const session = { user: '', csrfToken: '', mustChangePassword: false, insecure: false };
const listeners = new Map();  // event name -> Set of functions
let events = null;
let onSignedOut = () => {};
let onReconnected = () => {};

// An answer other than 2xx: status, the server's words, and the whole body.
export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body || {};
  }
}

export function currentSession() {
  return session;
}

// Takes the sign-in's (or GET /api/session's) answer as the page's session.
export function adoptSession(answer) {
  session.user = answer.user || '';
  session.csrfToken = answer.csrfToken || '';
  session.mustChangePassword = !!answer.mustChangePassword;
  session.insecure = !!answer.insecure;
}

export function clearSession() {
  adoptSession({});
  closeEvents();
}

// What the app does when the server says the session has ended, and when a lost connection
// has come back.
export function setSessionHandlers(signedOut, reconnected) {
  onSignedOut = signedOut;
  onReconnected = reconnected;
}

const fallbackWords = {
  400: 'The request was not understood.',
  401: 'You are not signed in.',
  403: 'That was refused.',
  404: 'It is no longer there.',
  409: 'The engine did not take the change.',
  429: 'Too many attempts: wait a moment.',
  500: 'The engine failed to do it.',
  502: 'The connection to the engine is lost.',
};

// One call. method "GET", "POST", "PUT" or "DELETE"; body an object or undefined. Answers the
// parsed JSON; throws ApiError with words a person can act on.
export async function call(method, path, body) {
  const headers = { Accept: 'application/json' };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (method !== 'GET' && session.csrfToken) headers['X-CSRF-Token'] = session.csrfToken;
  let answer;
  try {
    answer = await fetch(path, {
      method,
      headers,
      credentials: 'same-origin',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch {
    showBanner('The web console cannot be reached. Reconnecting…');
    startReconnect();
    throw new ApiError(0, 'The web console cannot be reached.');
  }
  let data = {};
  const text = await answer.text();
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = {};
    }
  }
  if (answer.ok) return data;
  const said = data.error || fallbackWords[answer.status] || `The server answered ${answer.status}.`;
  const words = said.charAt(0).toUpperCase() + said.slice(1);
  const error = new ApiError(answer.status, words, data);
  if (answer.status === 502 && path !== '/api/login') {
    engineLost();
  } else if (answer.status === 401 && path !== '/api/login' && path !== '/api/session') {
    clearSession();
    onSignedOut(words);
  }
  return Promise.reject(error);
}

export const get = (path) => call('GET', path);
export const post = (path, body = {}) => call('POST', path, body);
export const put = (path, body) => call('PUT', path, body);
export const del = (path) => call('DELETE', path);

// A path segment for a name or address.
export const part = (text) => encodeURIComponent(text);

// --- The banner and the reconnect ---

let reconnectTimer = 0;

function banner() {
  return document.getElementById('banner');
}

export function showBanner(text) {
  const element = banner();
  if (!element) return;
  element.textContent = text;
  element.hidden = false;
}

export function hideBanner() {
  const element = banner();
  if (element) element.hidden = true;
}

const lostWords = 'The connection to the engine was lost: sign in again once it is back.';

// The server ends a session whose engine connection was lost: the sign-in follows, under the
// banner, and it tries again by itself until the engine answers.
function engineLost() {
  clearSession();
  showBanner(lostWords);
  onSignedOut('');
}

// Asks the server every two seconds whether the session still stands: it does (the server is
// back): the banner goes and the page reloads its lists; it has ended: the sign-in follows.
function startReconnect() {
  if (reconnectTimer) return;
  const attempt = async () => {
    reconnectTimer = 0;
    let answer;
    try {
      answer = await fetch('/api/session', { credentials: 'same-origin' });
    } catch {
      reconnectTimer = setTimeout(attempt, 2000);
      return;
    }
    if (answer.status === 200) {
      adoptSession(await answer.json());
      hideBanner();
      onReconnected();
    } else if (answer.status === 502) {
      engineLost();
    } else if (answer.status === 401) {
      clearSession();
      hideBanner();
      onSignedOut('Your session has ended: sign in again.');
    } else {
      reconnectTimer = setTimeout(attempt, 2000);
    }
  };
  reconnectTimer = setTimeout(attempt, 2000);
}

// --- Live events ---

// Every event name the server sends (its own resync and ended included).
const eventNames = [
  'logged-in', 'user-added', 'user-deleted', 'user-changed', 'group-added', 'group-deleted',
  'group-changed', 'service-added', 'service-deleted', 'service-changed', 'service-state',
  'rights-changed', 'assumptions-changed', 'dialer-changed', 'dial-up-state', 'machine-added',
  'login-changed', 'machine-removed', 'session-started', 'session-changed', 'session-ended',
  'message-box', 'message', 'empty-message', 'password-change-needed', 'cache-changed',
  'scheduler-changed', 'history-settings-changed', 'advanced-options-changed', 'notification',
  'resync', 'ended',
];

// Calls fn(data) for each event of that name; answers the function that stops it.
export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(fn);
  return () => listeners.get(name).delete(fn);
}

// Has every page read its lists again, as after the server's `resync`.
export function reloadLists() {
  dispatch('resync', {});
}

function dispatch(name, data) {
  for (const fn of listeners.get(name) || []) {
    try {
      fn(data);
    } catch (error) {
      console.error(`while applying ${name}:`, error);
    }
  }
}

// Opens the event stream once per signed-in session. The browser reconnects a dropped stream
// by itself; when it comes back the lists are reloaded, as nothing said while it was away is
// replayed.
export function openEvents() {
  if (events) return;
  events = new EventSource('/api/events');
  // The server closes a stream that fell behind and the browser opens it again: only a stream
  // that stays away for a while gets the banner; every reopening reloads the lists.
  let opened = false;
  let lostTimer = 0;
  let bannerShown = false;
  events.addEventListener('open', () => {
    clearTimeout(lostTimer);
    lostTimer = 0;
    if (bannerShown) hideBanner();
    bannerShown = false;
    if (opened) dispatch('resync', {});
    opened = true;
  });
  events.addEventListener('error', () => {
    if (!events) return;
    if (events.readyState === EventSource.CLOSED) {
      closeEvents();
      startReconnect();
    } else if (!lostTimer) {
      lostTimer = setTimeout(() => {
        bannerShown = true;
        showBanner('The live updates stopped. Reconnecting…');
      }, 5000);
    }
  });
  for (const name of eventNames) {
    events.addEventListener(name, (message) => {
      let data = {};
      try {
        data = JSON.parse(message.data);
      } catch {
        return;
      }
      if (name === 'ended') {
        closeEvents();
        startReconnect();
      }
      dispatch(name, data);
    });
  }
}

export function closeEvents() {
  if (events) events.close();
  events = null;
}
