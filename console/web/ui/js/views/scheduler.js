// Scheduler: the scheduled events as a list (add, edit, delete, run now) and as a week's
// calendar of their runs, today's scheduler log, the scheduler's and the history database's
// settings, and the advanced options with what switching the DNS or DHCP service on means for
// the networks the engine's machine is on.
import * as api from '../api.js';
import { h, fill, notice, field, selectField, formDialog, confirmDialog, actionButton } from '../ui.js';
import { settingsEditor } from '../settings_form.js';

const schedules = [
  { every: 0, what: 0, text: 'Once' },
  { every: 1, what: 0, text: 'Every month' },
  { every: 1, what: 1, text: 'Every week' },
  { every: 1, what: 2, text: 'Every day' },
  { every: 1, what: 3, text: 'Every hour' },
];
const weekDays = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

const pad = (n) => String(n).padStart(2, '0');
const dayText = (date) => `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;

// The Monday of the week `date` lies in.
function mondayOf(date) {
  const monday = new Date(date.getFullYear(), date.getMonth(), date.getDate());
  monday.setDate(monday.getDate() - ((monday.getDay() + 6) % 7));
  return monday;
}

// One row of the event dialog's actions: the action and its argument.
function actionRow(catalogue, action, remove) {
  const kinds = new Map(catalogue.map((one) => [String(one.EventAction), one]));
  const which = selectField('Action', catalogue.map((one) => [one.EventAction, one.Name]), action.EventAction ?? 0, { name: 'EventAction' });
  const argument = field('Argument', { name: 'EventData', value: action.EventData || '', autocomplete: 'off', spellcheck: 'false' });
  const option = field('Append (export) / hidden (command line)', { type: 'checkbox', name: 'BOOLData', checked: !!action.BOOLData });
  const chooser = which.querySelector('select');
  const showArgument = () => {
    const info = kinds.get(chooser.value) || {};
    argument.hidden = !info.ArgumentKind;
    argument.querySelector('label').textContent = info.Argument || 'Argument';
    option.hidden = ![9, 14].includes(Number(chooser.value));
  };
  chooser.addEventListener('change', showArgument);
  showArgument();
  const row = h('fieldset', { class: 'action-row' }, h('legend', { class: 'sr-only' }, 'One action of the event'), which, argument, option,
    h('button', { type: 'button', class: 'button subtle', onclick: () => { row.remove(); remove(); } }, 'Remove action'));
  row.read = () => ({
    EventAction: Number(chooser.value),
    EventData: argument.hidden ? '' : argument.querySelector('input').value,
    BOOLData: option.hidden ? 0 : (option.querySelector('input').checked ? 1 : 0),
  });
  return row;
}

// The dialog that adds (event null) or edits an event; answers when it is closed.
function eventDialog(catalogue, event, reload) {
  const now = new Date();
  const [date, time] = event
    ? (event.Every ? [dayText(now), event.AtTime] : event.AtTime.split(' '))
    : [dayText(now), `${pad(now.getHours())}:${pad(now.getMinutes())}`];
  const kind = event ? schedules.findIndex((one) => one.every === event.Every && (one.every === 0 || one.what === event.EveryWhat)) : 3;
  const description = field('Description', { name: 'Description', value: event ? event.Description : '', autocomplete: 'off' });
  const enabled = field('Enabled', { type: 'checkbox', name: 'Enabled', checked: event ? !!event.Enabled : true });
  const schedule = selectField('Runs', schedules.map((one, i) => [i, one.text]), Math.max(0, kind), { name: 'schedule' });
  const onDate = field('Date', { type: 'date', name: 'date', value: date });
  const dayOfMonth = field('Day of the month', { type: 'number', name: 'DayOfMonth', min: 1, max: 31, value: event ? event.DayOfMonth : now.getDate() });
  const dayOfWeek = selectField('Day of the week', weekDays.map((name, i) => [i + 1, name]), event ? event.DayOfWeek : now.getDay() + 1, { name: 'DayOfWeek' });
  const at = field('Time', { type: 'time', name: 'AtTime', value: time }, 'Every hour: only the minute counts.');
  const scheduleChooser = schedule.querySelector('select');
  const showSchedule = () => {
    const i = Number(scheduleChooser.value);
    onDate.hidden = i !== 0;
    dayOfMonth.hidden = i !== 1;
    dayOfWeek.hidden = i !== 2;
  };
  scheduleChooser.addEventListener('change', showSchedule);
  showSchedule();
  const rows = h('div', { class: 'action-rows' });
  const addRow = (action) => rows.append(actionRow(catalogue, action, () => {}));
  (event ? event.Actions : [{ EventAction: 0 }]).forEach(addRow);
  const actions = h('div', { class: 'field' }, h('span', { class: 'label' }, 'Actions, in order'), rows,
    h('button', { type: 'button', class: 'button subtle', onclick: () => addRow({ EventAction: 0 }) }, 'Add action'));
  return formDialog({
    title: event ? `Edit event ${event.ID}` : 'Add a scheduled event',
    fields: [description, enabled, schedule, onDate, dayOfMonth, dayOfWeek, at, actions],
    wide: true,
    submit: async () => {
      const chosen = schedules[Number(scheduleChooser.value)];
      const clock = at.querySelector('input').value;
      const body = {
        Description: description.querySelector('input').value,
        Enabled: enabled.querySelector('input').checked ? 1 : 0,
        Every: chosen.every,
        EveryWhat: chosen.what,
        DayOfMonth: Number(dayOfMonth.querySelector('input').value),
        DayOfWeek: Number(dayOfWeek.querySelector('select').value),
        AtTime: chosen.every ? clock : `${onDate.querySelector('input').value} ${clock}`,
        Actions: [...rows.children].map((row) => row.read()),
      };
      const answer = event
        ? await api.put(`/api/scheduler/events/${event.ID}`, body)
        : await api.post('/api/scheduler/events', body);
      notice(event ? `Event ${event.ID} is changed.` : `Event ${answer.event ? answer.event.ID : ''} is added.`, { fade: 4000 });
      reload();
    },
  });
}

function eventTable(answer, reload) {
  const body = h('tbody', {});
  for (const event of answer.events || []) {
    body.append(h('tr', { dataset: { event: String(event.ID) } },
      h('td', { 'data-label': 'ID', class: 'num' }, String(event.ID)),
      h('th', { scope: 'row', 'data-label': 'Event' }, event.Description || '(no description)',
        event.Enabled ? null : h('span', { class: 'tag' }, 'off')),
      h('td', { 'data-label': 'When', class: 'when' }, event.When),
      h('td', { 'data-label': 'Actions', class: 'description' },
        (event.Actions || []).map((action) => (action.EventData ? `${action.Name} (${action.EventData})` : action.Name)).join('; ') || 'None'),
      h('td', { class: 'actions', 'data-label': '' },
        actionButton('Run now', async () => {
          await api.post(`/api/scheduler/events/${event.ID}/run`);
          notice(`Event ${event.ID} is running.`, { fade: 4000 });
          setTimeout(reload, 800);
        }, { label: `Run ${event.Description || `event ${event.ID}`} now` }),
        actionButton('Edit', () => eventDialog(answer.actions || [], event, reload), { label: `Edit ${event.Description || `event ${event.ID}`}` }),
        actionButton('Delete', () => confirmDialog(`Delete event ${event.ID}?`, `"${event.Description}" will no longer run.`, 'Delete', async () => {
          await api.del(`/api/scheduler/events/${event.ID}`);
          notice(`Event ${event.ID} is deleted.`, { fade: 4000 });
          reload();
        }), { kind: 'danger', label: `Delete ${event.Description || `event ${event.ID}`}` }))));
  }
  if (!(answer.events || []).length) body.append(h('tr', {}, h('td', { colspan: 5, class: 'muted' }, 'No scheduled events.')));
  return h('div', { class: 'table-wrap' }, h('table', { class: 'list events' },
    h('thead', {}, h('tr', {}, ['ID', 'Event', 'When', 'Actions'].map((t) => h('th', { scope: 'col' }, t)),
      h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, 'Actions')))),
    body));
}

// The calendar of the week from `monday`: a column per day with its runs.
function calendarView(calendar, monday) {
  const days = Array.from({ length: 7 }, (_, i) => {
    const day = new Date(monday);
    day.setDate(day.getDate() + i);
    return dayText(day);
  });
  const today = dayText(new Date());
  return h('ol', { class: 'calendar', 'aria-label': `Runs in the week of ${days[0]}` }, days.map((day, i) => {
    const runs = (calendar.Runs || []).filter((run) => run.At.startsWith(day));
    return h('li', { class: day === today ? 'calendar-day today' : 'calendar-day', dataset: { day } },
      h('h3', {}, `${weekDays[(i + 1) % 7].slice(0, 3)} ${day.slice(5)}`, day === today ? h('span', { class: 'sr-only' }, ' (today)') : null),
      runs.length
        ? h('ul', {}, runs.map((run) => h('li', { dataset: { event: String(run.ID) } }, h('time', {}, run.At.slice(11)), ' ', run.Description || `Event ${run.ID}`)))
        : h('p', { class: 'muted small' }, 'No runs'));
  }), calendar.Truncated ? h('li', { class: 'muted small' }, 'More runs than shown.') : null);
}

// The networks of the engine's machine, as its interface list names them.
function networksWords(interfaces) {
  const lan = interfaces.filter((one) => one.InterfaceIP && !one.InterfaceIP.startsWith('127.') && !one.External);
  const outside = interfaces.filter((one) => one.External && one.InterfaceIP);
  const list = (items) => items.map((one) => `${one.Name} (${one.InterfaceIP})`).join(', ');
  return h('div', { class: 'network-words' },
    h('p', {}, lan.length
      ? `This machine is on these networks: ${list(lan)}.`
      : 'The engine lists no network of this machine but loopback: a DNS or DHCP service would serve this machine alone.'),
    outside.length ? h('p', {}, `Facing the Internet: ${list(outside)}.`) : null,
    h('ul', {},
      h('li', {}, h('strong', {}, 'DNS on: '), `the engine answers name lookups from the machines${lan.length ? ` on ${list(lan)}` : ''}; give them this machine's address${lan.length ? ' there' : ''} as their DNS server.`),
      h('li', {}, h('strong', {}, 'DHCP on: '), `the engine hands out addresses to the machines${lan.length ? ` on ${list(lan)}` : ''}. Another DHCP server on the same network (a router's, say) would hand out addresses too: keep only one of them on.`),
      h('li', {}, h('strong', {}, 'Off: '), 'the engine stops that service at once; the machines keep what they were given until it runs out.')));
}

export async function mount(root) {
  const events = h('div', {});
  const calendar = h('div', {});
  const log = h('ol', { class: 'event-log scheduler-log', 'aria-label': 'Scheduler log, newest last' });
  const logNote = h('p', { class: 'muted small' });
  const settings = h('div', {});
  const history = h('div', {});
  const advanced = h('div', {});
  let monday = mondayOf(new Date());
  let catalogue = [];
  const weekLabel = h('span', { class: 'week-label', 'aria-live': 'polite' });
  fill(root,
    h('div', { class: 'page-head' }, h('h1', {}, 'Scheduler')),
    h('section', { class: 'card', 'aria-labelledby': 'scheduler-events' },
      h('div', { class: 'card-head' }, h('h2', { id: 'scheduler-events' }, 'Events'),
        actionButton('Add event', () => eventDialog(catalogue, null, loadEvents), { kind: 'primary' })),
      events),
    h('section', { class: 'card', 'aria-labelledby': 'scheduler-calendar' },
      h('div', { class: 'card-head' }, h('h2', { id: 'scheduler-calendar' }, 'Calendar'),
        h('div', { class: 'buttons' },
          actionButton('Previous week', async () => { monday.setDate(monday.getDate() - 7); await loadCalendar(); }),
          weekLabel,
          actionButton('Next week', async () => { monday.setDate(monday.getDate() + 7); await loadCalendar(); }))),
      calendar),
    h('section', { class: 'card', 'aria-labelledby': 'scheduler-log' },
      h('div', { class: 'card-head' }, h('h2', { id: 'scheduler-log' }, 'Scheduler log'),
        actionButton('Refresh the log', () => loadLog())),
      logNote, log),
    h('section', { class: 'card', 'aria-labelledby': 'scheduler-settings' }, h('h2', { id: 'scheduler-settings' }, 'Scheduler settings'), settings),
    h('section', { class: 'card', 'aria-labelledby': 'history-settings' }, h('h2', { id: 'history-settings' }, 'History database'), history),
    h('section', { class: 'card', 'aria-labelledby': 'advanced-options' }, h('h2', { id: 'advanced-options' }, 'Advanced options'), advanced));

  async function loadCalendar() {
    fill(weekLabel, `Week of ${dayText(monday)}`);
    try {
      fill(calendar, calendarView(await api.get(`/api/schedule/calendar/${dayText(monday)}/7`), monday));
    } catch (error) {
      fill(calendar, h('p', { class: 'refusal' }, error.message));
    }
  }
  async function loadLog() {
    try {
      const answer = await api.get('/api/scheduler/log');
      fill(logNote, answer.found ? `Today's lines of ${answer.file}.`
        : `No scheduler log for today at ${answer.file}: no line yet, logging is off, or the engine runs on another machine.`);
      fill(log, (answer.lines || []).slice(-50).map((line) => h('li', {}, line)));
    } catch (error) {
      fill(logNote, h('span', { class: 'refusal' }, error.message));
    }
  }
  // A settings form of its own card: `url` answers {settings}; `words` come before the form.
  // Answers the function that reads the settings (and the words) again.
  function settingsCard(into, url, what, words = () => null, hint = '') {
    const before = h('div', {});
    const editor = settingsEditor({
      saveText: `Save ${what}`,
      what: `the ${what}`,
      save: async (changes) => {
        const answer = await api.put(url, { settings: changes });
        notice(`The ${what} are changed.`, { fade: 4000 });
        return answer.settings;
      },
    });
    fill(into, before, hint ? h('p', { class: 'muted small' }, hint) : null, editor.element);
    return async () => {
      try {
        const answer = await api.get(url);
        fill(before, await words());
        editor.show(answer.settings || {});
      } catch (error) {
        fill(before);
        editor.failed(error);
      }
    };
  }
  async function loadEvents() {
    try {
      const answer = await api.get('/api/scheduler');
      catalogue = answer.actions || [];
      fill(events, eventTable(answer, loadEvents));
    } catch (error) {
      fill(events, h('p', { class: 'refusal' }, error.message));
    }
    await loadCalendar();
  }
  const networks = async () => {
    try {
      return networksWords((await api.get('/api/services')).interfaces || []);
    } catch (error) {
      return h('p', { class: 'refusal' }, `The machine's networks are not known: ${error.message}`);
    }
  };
  const loadScheduler = settingsCard(settings, '/api/scheduler', 'scheduler settings', () => null,
    'Log options add up: 1 timer, 2 events run, 4 debug, 8 changes, 16 errors, 32 the thread.');
  const loadHistory = settingsCard(history, '/api/history/settings', 'history settings');
  const loadAdvanced = settingsCard(advanced, '/api/advanced', 'advanced options', networks);
  await Promise.all([loadEvents(), loadLog(), loadScheduler(), loadHistory(), loadAdvanced()]);
  // The log has no notification of its own: it is read again while the page is open.
  const timer = setInterval(loadLog, 5000);
  return [
    () => clearInterval(timer),
    api.on('scheduler-changed', () => Promise.all([loadEvents(), loadScheduler()])),
    api.on('history-settings-changed', loadHistory),
    api.on('advanced-options-changed', loadAdvanced),
    api.on('resync', () => Promise.all([loadEvents(), loadScheduler(), loadHistory(), loadAdvanced()])),
  ];
}
