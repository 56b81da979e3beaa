// Rights: every global right in words, one sentence per recipient with the week grid of a
// recipient's time filter, and the locations a recipient may come from, changed in a small
// form that says what the right will do in words before the change is saved.
import * as api from '../api.js';
import { h, fill, notice, field, actionButton } from '../ui.js';

const days = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];

// How an hour of the grid reads: allowed the whole hour, part of it (a minute or more), or
// not at all. A window's end is its last second ("08:00-18:00" allows 18:00:00): less than a
// minute reads as not allowed, its seconds in the cell's title.
function hourState(seconds) {
  if (seconds >= 3600) return { shade: 'on', words: 'allowed', title: 'allowed' };
  if (seconds >= 60) {
    const words = `${Math.round(seconds / 60)} min allowed`;
    return { shade: 'part', words, title: words };
  }
  return { shade: 'off', words: 'not allowed', title: seconds > 0 ? `not allowed (${seconds} s at the window's end)` : 'not allowed' };
}

// The week grid: a row per day, a cell per hour, shaded by the seconds the filter matches. The
// grid is one stop of the keyboard (it scrolls on a phone), named as the table is; each cell
// says its day, hour and whether it is allowed.
function weekGrid(grid, label) {
  return h('div', { class: 'table-wrap week-grid-wrap', tabindex: 0, role: 'region', 'aria-label': label }, h('table', { class: 'week-grid', 'aria-label': label },
    h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, 'Day')),
      Array.from({ length: 24 }, (_, hour) => h('th', { scope: 'col', class: 'hour' }, hour % 3 === 0 ? String(hour) : h('span', { class: 'sr-only' }, String(hour)))))),
    h('tbody', {}, grid.map((hours, day) => h('tr', {}, h('th', { scope: 'row' }, days[day]),
      hours.map((seconds, hour) => {
        const state = hourState(seconds);
        const at = `${days[day]} ${String(hour).padStart(2, '0')}:00`;
        return h('td', { class: state.shade, title: `${at}: ${state.title}` }, h('span', { class: 'sr-only' }, `${at} ${state.words}`));
      }))))));
}

// The recipients whose details are open ("<right type>-<index>").
let openRecipients = new Set();

const lines = (text) => text.split('\n').map((line) => line.trim()).filter((line) => line);

// The form of one recipient's locations. The right's words go to its card's words (the card
// it is in at the time: a form the person is editing moves to the card of a list read again).
// The form is marked `edited` from the person's first change until that change is saved.
function locationsForm(right, index, recipient, reload) {
  const specify = field('Only from these locations', { type: 'checkbox', name: 'SpecifyLocation', checked: !!recipient.SpecifyLocation });
  const included = field('Allowed locations', { tag: 'textarea', name: 'IncludedLocations', rows: 3, value: (recipient.IncludedLocations || []).join('\n') },
    'Address patterns, one per line (e.g. 192.168.1.*).');
  const excluded = field('Excluded locations', { tag: 'textarea', name: 'ExcludedLocations', rows: 2, value: (recipient.ExcludedLocations || []).join('\n') },
    'Patterns of addresses refused even when allowed above.');
  const body = (preview) => ({
    SpecifyLocation: specify.querySelector('input').checked,
    IncludedLocations: lines(included.querySelector('textarea').value),
    ExcludedLocations: lines(excluded.querySelector('textarea').value),
    preview,
  });
  const url = `/api/rights/${right.RightType}/recipients/${index}/locations`;
  const words = () => form.closest('section')?.querySelector('.right-words');
  // A preview's words stand until the form is edited again: then their note says so.
  let previewed = false;
  const showWords = (answer, note) => {
    previewed = !!note;
    if (words()) fill(words(), note ? h('p', { class: 'muted small words-note' }, note) : null, h('ul', {}, (answer.Sentences || []).map((sentence) => h('li', {}, sentence))));
  };
  const edit = () => {
    form.edited = true;
    const note = previewed && words()?.querySelector('.words-note');
    if (note) note.textContent = 'Edited since this preview: press Preview again to see what the right will say.';
    previewed = false;
  };
  const form = h('form', { class: 'locations-form', novalidate: true, onsubmit: (event) => event.preventDefault(),
    oninput: edit, onchange: edit,
    'aria-label': `Locations of recipient ${index + 1} of ${right.name}` },
  specify, included, excluded,
  h('div', { class: 'buttons' },
    actionButton('Preview', async () => showWords(await api.put(url, body(true)), 'With this change the right will say:'),
      { label: `Preview the change of ${right.name} recipient ${index + 1}` }),
    actionButton('Save locations', async () => {
      showWords(await api.put(url, body(false)));
      form.edited = false;
      notice(`The ${right.name} right is changed.`, { fade: 4000 });
      reload();
    }, { kind: 'primary', label: `Save the locations of ${right.name} recipient ${index + 1}` })));
  form.edited = false;
  return form;
}

function rightCard(right, reload) {
  const words = h('div', { class: 'right-words', 'aria-live': 'polite' },
    h('ul', {}, (right.Sentences || []).map((sentence) => h('li', {}, sentence))));
  const recipients = (right.Recipients || []).map((recipient, index) => h('details', {
    class: 'settings-group', dataset: { recipient: `${right.RightType}-${index}` }, open: openRecipients.has(`${right.RightType}-${index}`) },
    h('summary', {}, `Recipient ${index + 1}: ${recipient.Sentence}`),
    recipient.WeekGrid ? [h('p', { class: 'small' }, recipient.Time || ''), weekGrid(recipient.WeekGrid, `When recipient ${index + 1} of ${right.name} is allowed this week`)] : null,
    locationsForm(right, index, recipient, reload)));
  return h('section', { class: 'card', dataset: { right: right.name }, 'aria-labelledby': `right-${right.RightType}` },
    h('h2', { id: `right-${right.RightType}` }, right.name, h('span', { class: 'muted small' }, ` · ${right.Description || ''}`)),
    words, recipients);
}

// Puts the forms the person is editing (by recipient) into the list read again in place of
// the fresh ones, so that their changes stay until saved; the focus stays where it was.
function keepEdited(list, edited, focused) {
  for (const [key, form] of edited) {
    const fresh = list.querySelector(`details[data-recipient="${key}"] form.locations-form`);
    if (fresh) fresh.replaceWith(form);
  }
  if (focused && focused.isConnected) focused.focus();
}

export async function mount(root) {
  const list = h('div', {});
  fill(root, h('div', { class: 'page-head' }, h('h1', {}, 'Rights')), list);
  // The list is read again after a save and on every change event (a save brings both): only
  // the latest reading is shown, and one that says what is already shown changes nothing.
  let readings = 0;
  let shown = '';
  async function load() {
    const reading = ++readings;
    try {
      const answer = await api.get('/api/rights/words');
      const text = JSON.stringify(answer);
      if (reading !== readings || text === shown) return;
      shown = text;
      // A list read again keeps the recipients that were open and the forms being edited.
      openRecipients = new Set([...list.querySelectorAll('details[open]')].map((one) => one.dataset.recipient));
      const edited = new Map([...list.querySelectorAll('details[data-recipient]')]
        .map((one) => [one.dataset.recipient, one.querySelector('form.locations-form')])
        .filter(([, form]) => form && form.edited));
      const focused = [...edited.values()].some((form) => form.contains(document.activeElement)) ? document.activeElement : null;
      fill(list, h('p', { class: 'muted small' }, `Week grids show the week of ${answer.weekOf}.`),
        (answer.rights || []).map((right) => rightCard(right, load)));
      keepEdited(list, edited, focused);
    } catch (error) {
      if (reading !== readings) return;
      shown = '';
      fill(list, h('p', { class: 'refusal' }, error.message));
    }
  }
  await load();
  return [api.on('rights-changed', load), api.on('resync', load)];
}
