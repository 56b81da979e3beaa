// Dialer: the dial-up profiles with the link's state as the engine reports it (event
// dial-up-state, live), dial and hang up for each; beside them the rules of dial on demand (the
// primary and secondary profiles, the local sites that never dial, and for each profile whether
// dial on demand may use it and when it is hung up), said in words; then every setting of the
// dialer as a form.
import * as api from '../api.js';
import { h, fill, notice, field, selectField, actionButton } from '../ui.js';
import { settingsEditor, keptFields } from '../settings_form.js';

// A labelled choice among the profiles ("" for none).
function profileChoice(label, names, value) {
  const missing = value && !names.includes(value) ? [[value, `${value} (no such profile)`]] : [];
  return selectField(label, [['', '(none)'], ...names.map((name) => [name, name]), ...missing], value);
}

// What the rules do, in words.
function rulesWords(rules) {
  if (!rules.EnablePrimary) return 'Dial on demand is off: the link is dialled only from here or by a scheduled event.';
  const primary = rules.Primary || '(no profile chosen)';
  const secondary = rules.EnableSecondary && rules.Secondary ? `; when that fails, ${rules.Secondary}` : '';
  const sites = rules.localSites.length ? ` Never for ${rules.localSites.join(', ')}.` : '';
  return `When a client needs the Internet and no link is up, the engine dials ${primary}${secondary}.${sites}`;
}

// The rules of dial on demand in a reading of the dialer: what the rules' form shows.
function rulesOf(answer) {
  const settings = answer.settings || {};
  return {
    EnablePrimary: settings.EnablePrimary, Primary: settings.Primary,
    EnableSecondary: settings.EnableSecondary, Secondary: settings.Secondary,
    localSites: answer.localSites || [],
    Profiles: Object.fromEntries(Object.entries(settings.Profiles || {}).map(([name, profile]) =>
      [name, { AutoConnect: profile.AutoConnect, AutoDisconnect: profile.AutoDisconnect, DisconnectAfter: profile.DisconnectAfter }])),
  };
}

// The fields of the rules (as rulesOf() answers them) with their words: {elements, read()},
// read() answering the body that saves what they show.
function rulesFields(rules) {
  const profiles = rules.Profiles;
  const names = Object.keys(profiles);
  const onDemand = field('Dial on demand', { type: 'checkbox', checked: !!rules.EnablePrimary },
    'Dial the primary profile when a client needs the Internet and no link is up.');
  const primary = profileChoice('Primary profile', names, rules.Primary || '');
  const fallBack = field('Dial the secondary profile when the primary fails', { type: 'checkbox', checked: !!rules.EnableSecondary });
  const secondary = profileChoice('Secondary profile', names, rules.Secondary || '');
  const sites = field('Local sites', { tag: 'textarea', rows: 3, value: rules.localSites.join('\n') },
    'Host names, or parts of them, that never cause a dial: one per line.');
  const perProfile = names.map((name) => {
    const profile = profiles[name];
    const may = field(`Dial on demand may dial ${name}`, { type: 'checkbox', checked: !!profile.AutoConnect });
    const hangUp = field(`Hang ${name} up when idle`, { type: 'checkbox', checked: !!profile.AutoDisconnect });
    const after = field(`Idle seconds before ${name} is hung up`, { type: 'number', min: 0, step: 1, value: String(profile.DisconnectAfter ?? 180) });
    const read = () => {
      const seconds = after.querySelector('input').value.trim();
      if (!/^\d+$/.test(seconds)) {
        after.querySelector('input').focus();
        throw new Error(`The idle seconds of ${name} must be a whole number.`);
      }
      return { AutoConnect: may.querySelector('input').checked ? 1 : 0, AutoDisconnect: hangUp.querySelector('input').checked ? 1 : 0, DisconnectAfter: Number(seconds) };
    };
    return { name, element: h('fieldset', { class: 'profile-rules', dataset: { profile: name } }, h('legend', {}, name), may, hangUp, after), read };
  });
  const checked = (wrap) => wrap.querySelector('input').checked;
  const chosen = (wrap) => wrap.querySelector('select').value;
  const read = () => ({
    settings: {
      EnablePrimary: checked(onDemand) ? 1 : 0,
      Primary: chosen(primary),
      EnableSecondary: checked(fallBack) ? 1 : 0,
      Secondary: chosen(secondary),
      Profiles: Object.fromEntries(perProfile.map((one) => [one.name, one.read()])),
    },
    localSites: sites.querySelector('textarea').value.split('\n').map((line) => line.trim()).filter((line) => line),
  });
  const words = h('p', { class: 'rules-words', 'aria-live': 'polite' }, rulesWords(rules));
  return {
    elements: [words, h('div', { class: 'settings-grid' }, onDemand, primary, fallBack, secondary), sites,
      perProfile.map((one) => one.element)],
    read,
  };
}

// The rules of dial on demand as a form that keeps what the person changes while the dialer
// is read again (keptFields()): {element, show(answer), edited()} with show() taking each
// reading of the dialer. reload(): run after a save.
function rulesForm(reload) {
  let shown = null;
  const kept = keptFields((rules) => {
    shown = rulesFields(rules);
    return shown.elements;
  }, 'Discard the changes to the dial on demand rules');
  kept.buttons.prepend(actionButton('Save the rules', async () => {
    const now = await api.put('/api/dialer', shown.read());
    kept.reset(rulesOf(now));
    notice('The dial on demand rules are changed.', { fade: 4000 });
    reload();
  }, { kind: 'primary' }));
  const element = h('form', { class: 'dialer-rules', novalidate: true, 'aria-label': 'Dial on demand rules',
    onsubmit: (event) => event.preventDefault() }, kept.element, kept.buttons);
  return { element, show: (answer) => kept.show(rulesOf(answer)), edited: kept.edited };
}

// The state's words for a person: the engine's status text, or "Not dialled yet".
function stateWords(text) {
  return text || 'Not dialled yet';
}

export async function mount(root) {
  const profiles = h('div', {});
  const editor = settingsEditor({
    what: 'the dialer settings',
    save: async (changes) => {
      const now = await api.put('/api/dialer', { settings: changes });
      notice('The dialer settings are changed.', { fade: 4000 });
      return now.settings;
    },
  });
  const settings = h('div', {},
    h('p', { class: 'muted small' }, 'Every setting of the dialer. A profile\'s password is set with the command-line console.'),
    editor.element);
  const rulesCard = rulesForm(() => load());
  const rules = rulesCard.element;
  const log = h('ul', { class: 'event-log', 'aria-live': 'polite', 'aria-label': 'Link state changes' });
  const stateCells = new Map();
  fill(root,
    h('div', { class: 'page-head' }, h('h1', {}, 'Dialer')),
    h('section', { class: 'card', 'aria-labelledby': 'dialer-profiles' }, h('h2', { id: 'dialer-profiles' }, 'Profiles'), profiles),
    h('section', { class: 'card', 'aria-labelledby': 'dialer-rules' }, h('h2', { id: 'dialer-rules' }, 'Dial on demand'), rules),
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
      // Rules and settings the person is changing stay as typed when the dialer is read again.
      rulesCard.show(answer);
      rules.hidden = false;
      editor.show(readable);
    } catch (error) {
      fill(profiles, h('p', { class: 'refusal' }, error.message));
      if (!rulesCard.edited()) rules.hidden = true;
      editor.failed();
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
