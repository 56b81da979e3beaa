// Activity: every client machine with its user and login state, and its live sessions, kept
// up to date from the engine's events without reloading; ending a session or all of a
// machine's, and sending a message to the consoles on a machine.
import * as api from '../api.js';
import { h, fill, bytes, clock, notice, formDialog, confirmDialog, field, actionButton } from '../ui.js';

const sessionTypes = {
  0: 'Other', 1: 'Console', 2: 'DNS', 3: 'Winsock redirector', 4: 'Mapping', 5: 'WWW', 6: 'FTP',
  7: 'POP3', 8: 'SMTP', 9: 'NNTP', 10: 'Telnet', 11: 'RealAudio', 12: 'VDOLive', 14: 'SOCKS',
  15: 'XDMA',
};
const loginStates = { 0: 'Guest', 1: 'Password', 2: 'Secure login' };
// How long an ended session stays in view with its traffic.
const lingerMs = 15000;

// What the page has applied, for a person measuring it (the bench reads it).
const stats = { applied: 0, sessions: 0, machines: 0 };
window.korvaneActivity = stats;

export function sessionTypeName(type) {
  return sessionTypes[type] || `Type ${type}`;
}

function machineUrl(address) {
  return `/api/activity/${api.part(address)}`;
}

export async function mount(root) {
  const machines = new Map();  // address -> machine view
  const dirty = new Set();
  let frame = 0;
  const list = h('div', { class: 'machines' });
  const summary = h('p', { class: 'muted', role: 'status', 'aria-live': 'polite' });
  const empty = h('p', { class: 'empty', hidden: true }, 'No client machine is on line.');
  fill(root,
    h('div', { class: 'page-head' }, h('h1', {}, 'Activity'), summary),
    empty, list);

  const schedule = (machine) => {
    dirty.add(machine);
    if (!frame) frame = requestAnimationFrame(flush);
  };
  function flush() {
    frame = 0;
    for (const machine of dirty) renderMachine(machine);
    dirty.clear();
    let live = 0;
    for (const machine of machines.values()) {
      for (const one of machine.sessions.values()) if (!one.ended) live += 1;
    }
    stats.sessions = live;
    stats.machines = machines.size;
    summary.textContent = `${machines.size} client machine${machines.size === 1 ? '' : 's'}, ${live} live session${live === 1 ? '' : 's'}`;
    empty.hidden = machines.size > 0;
  }

  function newMachine(record) {
    const machine = {
      address: record.address,
      user: record.user || '',
      loginState: record.loginState ?? 0,
      gone: false,
      sessions: new Map(),
      rows: new Map(),
      section: null,
    };
    const head = h('div', { class: 'machine-head' });
    const body = h('tbody', {});
    const table = h('table', { class: 'list sessions', 'aria-label': `Sessions of ${record.address}` },
      h('thead', {}, h('tr', {}, ['Session', 'Type', 'Description', 'Started', 'Traffic'].map((t) => h('th', { scope: 'col' }, t)),
        h('th', { scope: 'col' }, h('span', { class: 'sr-only' }, 'Actions')))),
      body);
    machine.head = head;
    machine.body = body;
    machine.section = h('section', { class: 'card machine', dataset: { address: record.address }, 'aria-label': `Machine ${record.address}` },
      head, h('div', { class: 'table-wrap' }, table));
    machines.set(record.address, machine);
    placeMachine(machine);
    return machine;
  }

  function placeMachine(machine) {
    const after = [...machines.keys()].sort(compareAddresses).find((address) => compareAddresses(address, machine.address) > 0);
    const next = after && machines.get(after).section;
    if (next && next.parentNode === list) list.insertBefore(machine.section, next);
    else list.append(machine.section);
  }

  function renderMachine(machine) {
    if (!machines.has(machine.address)) return;
    const live = [...machine.sessions.values()].filter((one) => !one.ended).length;
    fill(machine.head,
      h('div', { class: 'machine-name' },
        h('h2', {}, h('span', { class: 'mono' }, machine.address)),
        h('span', { class: 'who' }, machine.user ? machine.user : h('span', { class: 'muted' }, 'no user')),
        h('span', { class: `badge badge-${machine.loginState ? 'ok' : 'off'}` }, loginStates[machine.loginState] || `State ${machine.loginState}`),
        machine.gone ? h('span', { class: 'tag' }, 'left') : null,
        h('span', { class: 'muted small' }, `${live} live session${live === 1 ? '' : 's'}`)),
      machine.gone ? null : h('div', { class: 'buttons' },
        actionButton('Message…', () => sendMessage(machine.address), { label: `Send a message to ${machine.address}` }),
        actionButton('End all sessions', () => endMachine(machine.address), { kind: 'danger-text', label: `End all sessions of ${machine.address}` })));
    for (const [id, one] of machine.sessions) {
      let row = machine.rows.get(id);
      if (!row) {
        row = h('tr', { dataset: { session: String(id) } });
        machine.rows.set(id, row);
        const before = [...machine.rows.keys()].filter((other) => other > id).sort((a, b) => a - b)[0];
        const next = before !== undefined && machine.rows.get(before);
        if (next && next.parentNode === machine.body) machine.body.insertBefore(row, next);
        else machine.body.append(row);
      }
      if (one.shown === one.version) continue;
      one.shown = one.version;
      row.classList.toggle('ended', !!one.ended);
      fill(row,
        h('td', { 'data-label': 'Session', class: 'num' }, String(id)),
        h('td', { 'data-label': 'Type' }, one.typeName ? one.typeName.charAt(0).toUpperCase() + one.typeName.slice(1) : sessionTypeName(one.type)),
        h('td', { 'data-label': 'Description', class: 'description' }, one.description || h('span', { class: 'muted' }, '—')),
        h('td', { 'data-label': 'Started' }, clock(one.start)),
        h('td', { 'data-label': 'Traffic', class: 'traffic' }, one.ended ? trafficText(one.traffic) : h('span', { class: 'live' }, 'live')),
        h('td', { class: 'actions', 'data-label': '' }, one.ended ? h('span', { class: 'muted small' }, 'ended')
          : actionButton('End', () => endSession(machine.address, id), { kind: 'danger-text', label: `End session ${id} of ${machine.address}` })));
    }
    for (const [id, row] of machine.rows) {
      if (!machine.sessions.has(id)) {
        row.remove();
        machine.rows.delete(id);
      }
    }
  }

  function removeMachine(machine) {
    machine.section.remove();
    machines.delete(machine.address);
    schedule(machine);
  }

  function machineFor(address, record) {
    return machines.get(address) || newMachine(record || { address });
  }

  function putSession(machine, record, started = false) {
    const id = Number(record.id);
    const known = machine.sessions.get(id) || { id, version: 0, shown: -1 };
    Object.assign(known, {
      type: record.type ?? known.type,
      typeName: record.typeName ?? known.typeName,
      description: record.description ?? known.description,
      start: record.start ?? known.start,
      application: record.application ?? known.application,
    });
    if (started) known.ended = false;
    known.version += 1;
    machine.sessions.set(id, known);
    schedule(machine);
  }

  // Events that come while the listing is on its way are kept and applied after it, as they
  // are newer than what it shows.
  let loading = 0;
  let pending = [];
  async function load() {
    loading += 1;
    let data;
    try {
      data = await api.get('/api/activity');
    } catch (error) {
      fill(list, h('p', { class: 'refusal' }, error.message));
      pending = [];
      return;
    } finally {
      loading -= 1;
    }
    const queued = pending;
    pending = [];
    for (const machine of machines.values()) machine.section.remove();
    machines.clear();
    fill(list);
    for (const record of data.machines || []) {
      const machine = newMachine(record);
      for (const one of record.sessions || []) putSession(machine, one);
      schedule(machine);
    }
    if (!(data.machines || []).length) schedule({ address: '' });
    for (const apply of queued) apply();
  }

  const applied = (fn) => (data) => {
    if (loading) {
      pending.push(() => applied(fn)(data));
      return;
    }
    stats.applied += 1;
    fn(data);
  };
  const timers = new Set();
  const later = (fn, ms) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      fn();
    }, ms);
    timers.add(timer);
  };

  const stops = [
    api.on('machine-added', applied((data) => {
      const record = data.record || { address: data.text1 };
      const machine = machineFor(data.text1, record);
      machine.gone = false;
      if (record.user !== undefined) machine.user = record.user;
      if (record.loginState !== undefined) machine.loginState = record.loginState;
      schedule(machine);
    })),
    api.on('login-changed', applied((data) => {
      const machine = machineFor(data.text1, data.record);
      if (data.record) {
        machine.user = data.record.user ?? machine.user;
        machine.loginState = data.record.loginState ?? machine.loginState;
      }
      schedule(machine);
    })),
    api.on('machine-removed', applied((data) => {
      const machine = machines.get(data.text1);
      if (!machine) return;
      machine.gone = true;
      for (const [id, one] of machine.sessions) if (!one.ended) machine.sessions.delete(id);
      if (!machine.sessions.size) removeMachine(machine);
      else schedule(machine);
    })),
    api.on('session-started', applied((data) => {
      putSession(machineFor(data.text1), { id: data.text2, ...(data.record || {}) }, true);
    })),
    api.on('session-changed', applied((data) => {
      putSession(machineFor(data.text1), { id: data.text2, ...(data.record || {}) });
    })),
    api.on('session-ended', applied((data) => {
      const machine = machines.get(data.text1);
      const id = Number(data.text2);
      const one = machine && machine.sessions.get(id);
      if (!one) return;
      one.ended = true;
      one.traffic = data.traffic || parseTraffic(data.text3);
      one.version += 1;
      schedule(machine);
      later(() => {
        if (machine.sessions.get(id) === one && one.ended) {
          machine.sessions.delete(id);
          if (machine.gone && !machine.sessions.size) removeMachine(machine);
          else schedule(machine);
        }
      }, lingerMs);
    })),
    api.on('resync', load),
  ];
  await load();
  return [...stops, () => {
    for (const timer of timers) clearTimeout(timer);
    if (frame) cancelAnimationFrame(frame);
  }];
}

function parseTraffic(text) {
  const [toClient, fromClient, toServer, fromServer] = String(text || '').split(' ').map(Number);
  return { toClient, fromClient, toServer, fromServer };
}

function trafficText(traffic) {
  const t = traffic || {};
  return h('span', { title: `to the client ${t.toClient || 0} B, from the client ${t.fromClient || 0} B, to the server ${t.toServer || 0} B, from the server ${t.fromServer || 0} B` },
    `↓ ${bytes(t.toClient)} · ↑ ${bytes(t.fromClient)}`);
}

function compareAddresses(a, b) {
  const pa = a.split('.').map(Number);
  const pb = b.split('.').map(Number);
  for (let i = 0; i < 4; i += 1) {
    if ((pa[i] || 0) !== (pb[i] || 0)) return (pa[i] || 0) - (pb[i] || 0);
  }
  return a.localeCompare(b);
}

async function endSession(address, id) {
  await api.del(`${machineUrl(address)}/sessions/${api.part(String(id))}`);
  notice(`Session ${id} of ${address} is ended.`, { fade: 3000 });
}

function endMachine(address) {
  return confirmDialog(`End every session of ${address}?`,
    'Its connections are cut and the machine is forgotten until it connects again.', 'End all sessions', async () => {
      await api.del(machineUrl(address));
      notice(`The sessions of ${address} are ended.`, { fade: 3000 });
    });
}

function sendMessage(address) {
  return formDialog({
    title: `Message to ${address}`,
    submitText: 'Send',
    fields: [field('Message', { tag: 'textarea', name: 'text', rows: 4, required: true, maxlength: 400 },
      'It reaches the consoles running on that machine.')],
    submit: async (form) => {
      const text = form.elements.text.value.trim();
      if (!text) throw new Error('Type a message to send.');
      await api.post(`${machineUrl(address)}/message`, { text });
      notice(`The message to ${address} is sent.`, { fade: 3000 });
    },
  });
}
