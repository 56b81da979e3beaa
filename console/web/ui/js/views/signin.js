// Sign-in with an engine account, and the password change the engine asks for at an
// account's first login.
import * as api from '../api.js';
import { h, fill, field } from '../ui.js';

export function mount(root, { note, done }) {
  const panel = h('section', { class: 'signin', 'aria-labelledby': 'signin-title' });
  root.append(h('div', { class: 'signin-wrap' }, panel));
  if (api.currentSession().mustChangePassword) showChange(panel, '', done);
  else showSignIn(panel, note, done);
}

function message(kind) {
  return h('p', { class: kind === 'error' ? 'form-error' : 'form-note', role: kind === 'error' ? 'alert' : 'status', hidden: true });
}

function say(element, text) {
  element.textContent = text;
  element.hidden = !text;
}

function showSignIn(panel, note, done) {
  const error = message('error');
  const info = message('note');
  const submit = h('button', { type: 'submit', class: 'button primary wide' }, 'Sign in');
  const form = h('form', { class: 'stack', novalidate: true },
    field('Account', { name: 'user', value: 'Administrator', autocomplete: 'username', required: true,
      autocapitalize: 'none', spellcheck: 'false' }),
    field('Password', { name: 'password', type: 'password', autocomplete: 'current-password' }),
    error, submit);
  fill(panel,
    h('div', { class: 'signin-brand' }, h('span', { class: 'brand-mark', 'aria-hidden': 'true' }), 'Korvane'),
    h('h1', { id: 'signin-title' }, 'Sign in to the engine'),
    h('p', { class: 'muted' }, 'Use an engine account that may administer it.'),
    info, form);
  say(info, note || '');
  let waitTimer = 0;
  form.addEventListener('input', () => clearTimeout(waitTimer));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    say(error, '');
    submit.disabled = true;
    const user = form.elements.user.value.trim();
    const password = form.elements.password.value;
    try {
      const answer = await api.post('/api/login', { user, password });
      api.adoptSession(answer);
      api.hideBanner();
      if (answer.mustChangePassword) showChange(panel, password, done);
      else done();
    } catch (failure) {
      if (failure.status === 502) {
        // The engine is away: try again by itself until it answers or the person changes
        // something.
        say(error, `${failure.message.replace(/([^.!?])$/, '$1.')} Trying again in 5 s…`);
        clearTimeout(waitTimer);
        waitTimer = setTimeout(() => form.requestSubmit(), 5000);
        submit.disabled = false;
        return;
      }
      if (failure.status === 429) {
        let wait = Number(failure.body.retryAfter) || 1;
        const tick = () => {
          say(error, `Too many wrong passwords from this computer: try again in ${wait} s.`);
          if (wait <= 0) {
            say(error, '');
            submit.disabled = false;
            return;
          }
          wait -= 1;
          waitTimer = setTimeout(tick, 1000);
        };
        clearTimeout(waitTimer);
        tick();
        return;
      }
      say(error, failure.message);
      form.elements.password.select();
    }
    submit.disabled = false;
  });
  form.elements[form.elements.user.value ? 'password' : 'user'].focus();
}

// The first login's change: the engine takes nothing else until the account has a new password.
function showChange(panel, oldPassword, done) {
  const error = message('error');
  const submit = h('button', { type: 'submit', class: 'button primary wide' }, 'Change password');
  const fields = [];
  if (!oldPassword) {
    fields.push(field('Current password', { name: 'old', type: 'password', autocomplete: 'current-password' }));
  }
  fields.push(
    field('New password', { name: 'new', type: 'password', autocomplete: 'new-password', required: true }),
    field('New password again', { name: 'again', type: 'password', autocomplete: 'new-password', required: true }));
  const account = h('input', { type: 'text', name: 'username', autocomplete: 'username', value: api.currentSession().user, hidden: true, readonly: true });
  const form = h('form', { class: 'stack', novalidate: true }, account, fields, error, submit);
  fill(panel,
    h('div', { class: 'signin-brand' }, h('span', { class: 'brand-mark', 'aria-hidden': 'true' }), 'Korvane'),
    h('h1', { id: 'signin-title' }, 'Choose a new password'),
    h('p', { class: 'muted' },
      `The engine asks ${api.currentSession().user || 'this account'} for a new password before anything else.`),
    form);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const next = form.elements.new.value;
    if (!next) return say(error, 'Type the new password.');
    if (next !== form.elements.again.value) return say(error, 'The two new passwords differ: type them again.');
    say(error, '');
    submit.disabled = true;
    try {
      const old = form.elements.old ? form.elements.old.value : oldPassword;
      await api.post('/api/password', { oldPassword: old, newPassword: next });
      api.adoptSession(await api.get('/api/session'));
      done();
    } catch (failure) {
      say(error, failure.body && failure.body.title ? `${failure.body.title}: ${failure.message}` : failure.message);
      submit.disabled = false;
    }
  });
  form.querySelector('input').focus();
}
