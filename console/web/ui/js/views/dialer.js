// Dialer: the dial-up profiles with the link's state as the engine reports it (event
// dial-up-state, live), dial and hang up for each, and the dialer's settings as a form: the
// primary and secondary profiles of dial on demand and each profile's own settings.
import * as api from '../api.js';
import { h, fill, notice, actionButton } from '../ui.js';
import { settingsForm } from '../settings_form.js';

// The state's words for a person: the engine's status text, or "Not dialled yet".
function stateWords(text) {
  return text || 'Not dialled yet';
}

export async function mount(root) {
  const profiles = h('div', {});
  const settings = h('div', {});
  const log = h('ul', { class: 'event-log', 'aria-live': 'polite', 'aria-label': 'Link state changes' });
  const stateCells = new Map();
  fill(root,
    h('div', { class: 'page-head' }, h('h1', {}, 'Dialer')),
    h('section', { class: 'card', 'aria-labelledby': 'dialer-profiles' }, h('h2', { id: 'dialer-profiles' }, 'Profiles'), profiles),
    h('section', { class: 'card', 'aria-labelledby': 'dialer-log' }, h('h2', { id: 'dialer-log' }, 'Link state'), log),
    h('section', { class: 'card', 'aria-labelledby': 'dialer-settings' }, h('h2', { id: 'dialer-settings' }, 'Settings'), settings));

  function profileTable(list, primary) {
    stateCells.clear();
    const body = h('tbody', {});
    for (const profile of list) {
      const state = h('span', { class: 'dial-state', dataset: { status: profile.StatusText || '' } },
        stateWords(profile.StatusText));
      stateCells.set(profile.Name, state);
      body.append(h('tr', { dataset: { profile: profile.Name } },
        h('th', { scope: 'row', 'data-label': 'Profile' }, profile.Name,
          profile.Name === primary ? h('span', { class: 'tag' }, 'primary') : null),
        h('td', { 'data-label': 'Phonebook entry', class: 'mono' }, profile.ProfileName || ''),
        h('td', { 'data-label': 'State' }, state),
        h('td', { class: 'actions', 'data-label': '' },
          actionButton('Dial', async () => {
            await api.post('/api/dialer/dial', { profile: profile.Name });
          }, { kind: 'primary', label: `Dial ${profile.Name}` }),
          actionButton('Hang up', async () => {
            await api.post('/api/dialer/hangup', { profile: profile.Name });
          }, { label: `Hang up ${profile.Name}` }))));
    }
    if (!list.length) body.append(h('tr', {}, h('td', { colspan: 4, class: 'muted' }, 'No profiles: the engine has no dial-up entries to dial.')));
    return h('div', { class: 'table-wrap' }, h('table', { class: 'list' },
      h('thead', {}, h('tr', {}, ['Profile', 'Phonebook entry', 'State'].map((t) => h('th', { scope: 'col' }, t)),
        h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, 'Actions')))),
      body));
  }

  async function load() {
    try {
      const answer = await api.get('/api/dialer');
      const readable = answer.settings || {};
      fill(profiles, profileTable(answer.profiles || [], readable.EnablePrimary ? readable.Primary : ''));
      const form = settingsForm(readable);
      fill(settings,
        h('p', { class: 'muted small' }, 'Dial on demand dials the primary profile (Enable primary, Primary) when a client needs the Internet and no link is up. A profile\'s password is set with the command-line console.'),
        form.element,
        h('div', { class: 'buttons' }, actionButton('Save settings', async () => {
          const changes = form.changes();
          if (!Object.keys(changes).length) return;
          await api.put('/api/dialer', { settings: changes });
          notice('The dialer settings are changed.', { fade: 4000 });
        }, { kind: 'primary' })));
    } catch (error) {
      fill(profiles, h('p', { class: 'refusal' }, error.message));
      fill(settings);
    }
  }
  await load();
  const onState = (data) => {
    const cell = stateCells.get(data.text1);
    if (cell) {
      cell.dataset.status = data.text3 || '';
      fill(cell, stateWords(data.text3));
    }
    log.prepend(h('li', {}, h('time', {}, new Date().toLocaleTimeString()), ' ', `${data.text1}: ${data.text3 || data.text2}`));
  };
  return [api.on('dial-up-state', onState), api.on('dialer-changed', load), api.on('resync', load)];
}
