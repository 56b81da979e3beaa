// Rights: every global right in words, then each service's own Access right grouped by
// service, one sentence per recipient with the week grid of a recipient's time filter and its
// request and ban filters criterion by criterion, and the locations a recipient may come from,
// changed in a small form that says what the right will do in words before the change is
// saved; last the engine's locations and DHCP assumptions in words.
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

// Where a right is kept, for its card and its forms: the key of its recipients, the call that
// changes a recipient, and its names in words. A global right's, or a service's own.
function globalPlace(right) {
  return { key: `${right.RightType}`, url: `/api/rights/${right.RightType}`, label: right.name,
    changed: `The ${right.name} right is changed.` };
}

function servicePlace(service, right) {
  return { key: `${service.Name}/${right.RightType}`,
    url: `/api/services/${encodeURIComponent(service.Name)}/rights/${right.RightType}`,
    label: `${right.name} of ${service.Name}`, changed: `The ${right.name} right of ${service.Name} is changed.` };
}

// The form of one recipient's locations. The right's words go to its card's words (the card
// it is in at the time: a form the person is editing moves to the card of a list read again).
// The form is marked `edited` from the person's first change until that change is saved.
function locationsForm(place, index, recipient, reload) {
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
  const url = `${place.url}/recipients/${index}/locations`;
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
    'aria-label': `Locations of recipient ${index + 1} of ${place.label}` },
  specify, included, excluded,
  h('div', { class: 'buttons' },
    actionButton('Preview', async () => showWords(await api.put(url, body(true)), 'With this change the right will say:'),
      { label: `Preview the change of ${place.label} recipient ${index + 1}` }),
    actionButton('Save locations', async () => {
      showWords(await api.put(url, body(false)));
      form.edited = false;
      notice(place.changed, { fade: 4000 });
      reload();
    }, { kind: 'primary', label: `Save the locations of ${place.label} recipient ${index + 1}` })));
  form.edited = false;
  return form;
}

// One filter's criteria as a table: the request variable, the comparison and the value.
function criteriaTable(criteria, label) {
  return h('div', { class: 'table-wrap' }, h('table', { class: 'list criteria', 'aria-label': label },
    h('thead', {}, h('tr', {}, ['Request variable', 'Comparison', 'Value'].map((name) => h('th', { scope: 'col' }, name)))),
    h('tbody', {}, criteria.map((criterion) => h('tr', {},
      h('td', { 'data-label': 'Request variable' }, criterion.VariableName !== undefined ? `${criterion.Variable} ${criterion.VariableName}` : criterion.Variable),
      h('td', { 'data-label': 'Comparison' }, `${criterion.Not ? 'not ' : ''}${criterion.ComparisonName || `comparison ${criterion.Comparison}`}`),
      h('td', { class: 'description', 'data-label': 'Value' }, criterion.Value === null ? '—' : String(criterion.Value)))))));
}

// A recipient's ban filter and request filter: what each does in words, then its criteria.
function filtersView(filters, label) {
  const ban = filters.Ban || {};
  const request = filters.Request || {};
  const sentences = (list) => h('ul', { class: 'filter-words' }, (list || []).map((sentence) => h('li', {}, sentence)));
  return h('div', { class: 'filters' },
    h('h3', { class: 'small' }, `Ban filter${ban.On ? '' : ' (off)'}`), sentences(ban.Sentences),
    (ban.Criteria || []).length ? criteriaTable(ban.Criteria, `Ban filter of ${label}`) : null,
    h('h3', { class: 'small' }, `Request filter${request.On ? '' : ' (off)'}`), sentences(request.Sentences),
    (request.Filters || []).map((one, at) => (one.Criteria || []).length
      ? criteriaTable(one.Criteria, `Request filter ${at + 1} of ${label}`) : null));
}

function recipientDetails(place, right, recipient, index, reload) {
  const key = `${place.key}-${index}`;
  const label = `recipient ${index + 1} of ${place.label}`;
  return h('details', { class: 'settings-group', dataset: { recipient: key }, open: openRecipients.has(key) },
    h('summary', {}, `Recipient ${index + 1}: ${recipient.Sentence}`),
    recipient.WeekGrid ? [h('p', { class: 'small' }, recipient.Time || ''), weekGrid(recipient.WeekGrid, `When ${label} is allowed this week`)] : null,
    recipient.Filters ? filtersView(recipient.Filters, label) : null,
    locationsForm(place, index, recipient, reload));
}

const sentenceList = (sentences) => h('ul', {}, (sentences || []).map((sentence) => h('li', {}, sentence)));

function rightCard(right, reload) {
  const place = globalPlace(right);
  return h('section', { class: 'card', dataset: { right: right.name }, 'aria-labelledby': `right-${right.RightType}` },
    h('h2', { id: `right-${right.RightType}` }, right.name, h('span', { class: 'muted small' }, ` · ${right.Description || ''}`)),
    h('div', { class: 'right-words', 'aria-live': 'polite' }, sentenceList(right.Sentences)),
    (right.Recipients || []).map((recipient, index) => recipientDetails(place, right, recipient, index, reload)));
}

// A service's own rights (the page lists its Access right), in one card per right.
function serviceCards(service, at, reload) {
  return (service.rights || []).map((right) => {
    const place = servicePlace(service, right);
    const id = `service-${at}-right-${right.RightType}`;
    return h('section', { class: 'card', dataset: { service: service.Name, serviceRight: right.name }, 'aria-labelledby': id },
      h('h3', { id }, `${service.Name}: ${right.name}`, h('span', { class: 'muted small' }, ` · ${right.Description || ''}`)),
      h('div', { class: 'right-words', 'aria-live': 'polite' }, sentenceList(right.Sentences)),
      (right.Recipients || []).length ? null : h('p', { class: 'muted small' }, 'This right has no entries of its own.'),
      (right.Recipients || []).map((recipient, index) => recipientDetails(place, right, recipient, index, reload)));
  });
}

function servicesGroup(answer, reload) {
  return h('section', { class: 'services-rights', 'aria-labelledby': 'services-rights' },
    h('h2', { id: 'services-rights' }, "The services' Access rights"),
    answer.servicesError ? h('p', { class: 'refusal' }, answer.servicesError) : null,
    (answer.services || []).map((service, at) => serviceCards(service, at, reload)));
}

// The locations and the DHCP assumptions in words, in the engine's order.
function assumptionsCard(assumptions) {
  const body = assumptions.error
    ? h('p', { class: 'refusal' }, assumptions.error)
    : [sentenceList(assumptions.Sentences),
      h('h3', { class: 'small' }, 'Locations'),
      (assumptions.Locations || []).length
        ? h('ol', { class: 'location-words' }, assumptions.Locations.map((one) => h('li', { value: one.Position + 1 }, one.Sentence)))
        : h('p', { class: 'muted small' }, 'No locations: no address is assumed to be a user.'),
      h('h3', { class: 'small' }, 'DHCP assumptions'),
      (assumptions.Assumptions || []).length
        ? h('ul', { class: 'assumption-words' }, assumptions.Assumptions.map((one) => h('li', {}, one.Sentence)))
        : h('p', { class: 'muted small' }, 'No DHCP assumptions.')];
  return h('section', { class: 'card', dataset: { assumptions: '' }, 'aria-labelledby': 'assumptions' },
    h('h2', { id: 'assumptions' }, 'Locations and DHCP assumptions'), body);
}

// Puts the forms the person is editing (by recipient) into the list read again in place of
// the fresh ones, so that their changes stay until saved; the focus stays where it was.
function keepEdited(list, edited, focused) {
  for (const [key, form] of edited) {
    const fresh = list.querySelector(`details[data-recipient="${CSS.escape(key)}"] form.locations-form`);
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
      const [answer, assumptions] = await Promise.all([api.get('/api/rights/words'),
        api.get('/api/locations').catch((error) => ({ error: error.message }))]);
      const text = JSON.stringify([answer, assumptions]);
      if (reading !== readings || text === shown) return;
      shown = text;
      // A list read again keeps the recipients that were open and the forms being edited.
      openRecipients = new Set([...list.querySelectorAll('details[open]')].map((one) => one.dataset.recipient));
      const edited = new Map([...list.querySelectorAll('details[data-recipient]')]
        .map((one) => [one.dataset.recipient, one.querySelector('form.locations-form')])
        .filter(([, form]) => form && form.edited));
      const focused = [...edited.values()].some((form) => form.contains(document.activeElement)) ? document.activeElement : null;
      fill(list, h('p', { class: 'muted small' }, `Week grids show the week of ${answer.weekOf}.`),
        (answer.rights || []).map((right) => rightCard(right, load)), servicesGroup(answer, load),
        assumptionsCard(assumptions));
      keepEdited(list, edited, focused);
    } catch (error) {
      if (reading !== readings) return;
      shown = '';
      fill(list, h('p', { class: 'refusal' }, error.message));
    }
  }
  await load();
  return ['rights-changed', 'service-changed', 'service-added', 'service-deleted', 'assumptions-changed', 'resync']
    .map((name) => api.on(name, load));
}
