// Overview: the engine, this computer, the Internet connection, every service with start and
// stop, the counts of machines and sessions, and the traffic of the sessions as they finish.
import uPlot from '../../vendor/uPlot.esm.js';
import * as api from '../api.js';
import { h, fill, bytes } from '../ui.js';
import { serviceTable, saveBar } from './services.js';

// The traffic graph keeps five minutes of one-second buckets for the whole time the page is
// open, so that coming back to the overview shows what passed meanwhile.
const graphSeconds = 300;
const traffic = { toClients: new Map(), fromServers: new Map() };
let trafficListening = false;

function listenToTraffic() {
  if (trafficListening) return;
  trafficListening = true;
  api.on('session-ended', (data) => {
    const t = data.traffic || {};
    const second = Math.floor(Date.now() / 1000);
    traffic.toClients.set(second, (traffic.toClients.get(second) || 0) + (Number(t.toClient) || 0));
    traffic.fromServers.set(second, (traffic.fromServers.get(second) || 0) + (Number(t.fromServer) || 0));
  });
}

function graphData() {
  const now = Math.floor(Date.now() / 1000);
  const xs = [];
  const down = [];
  const up = [];
  for (let s = now - graphSeconds + 1; s <= now; s += 1) {
    xs.push(s);
    down.push(traffic.toClients.get(s) || 0);
    up.push(traffic.fromServers.get(s) || 0);
  }
  for (const map of [traffic.toClients, traffic.fromServers]) {
    for (const key of map.keys()) if (key <= now - graphSeconds) map.delete(key);
  }
  return [xs, down, up];
}

function makeGraph(container) {
  const width = () => Math.max(280, container.clientWidth - 4);
  const plot = new uPlot({
    width: width(),
    height: 180,
    cursor: { drag: { x: false, y: false } },
    legend: { live: true },
    scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(1024, max * 1.1)] } },
    axes: [
      { stroke: '#5b6670', grid: { stroke: '#e7ebee' }, space: 70,
        values: (u, ticks) => ticks.map((t) => new Date(t * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })) },
      { stroke: '#5b6670', grid: { stroke: '#e7ebee' }, size: 84, values: (u, ticks) => ticks.map((v) => `${bytes(v)}/s`) },
    ],
    series: [
      { label: 'Time', value: (u, v) => (v == null ? '' : new Date(v * 1000).toLocaleTimeString()) },
      { label: 'To client machines', stroke: '#1f7a8c', fill: 'rgba(31,122,140,0.12)', width: 2, value: (u, v) => (v == null ? '' : `${bytes(v)}/s`) },
      { label: 'From servers', stroke: '#c06c2b', width: 2, value: (u, v) => (v == null ? '' : `${bytes(v)}/s`) },
    ],
  }, graphData(), container);
  const timer = setInterval(() => plot.setData(graphData()), 1000);
  const resize = () => plot.setSize({ width: width(), height: 180 });
  window.addEventListener('resize', resize);
  return () => {
    clearInterval(timer);
    window.removeEventListener('resize', resize);
    plot.destroy();
  };
}

function card(title, ...content) {
  return h('section', { class: 'card', 'aria-label': title }, h('h2', {}, title), ...content);
}

function facts(rows) {
  return h('dl', { class: 'facts' }, rows.filter(Boolean).map(([term, value]) => [h('dt', {}, term), h('dd', {}, value)]));
}

function failed(part) {
  return part && typeof part === 'object' && !Array.isArray(part) && typeof part.error === 'string';
}

function refusal(part) {
  return h('p', { class: 'refusal' }, part.error);
}

function engineCard(system) {
  if (failed(system)) return card('Engine', refusal(system));
  return card('Engine', facts([
    ['Product', system.ProductText || 'Korvane'],
    ['Version', system.ProductVersion || 'unknown'],
  ]));
}

const interfaceKinds = { 1: '', 2: 'dial-up', 4: 'loopback' };

function interfacesCard(system, interfaces) {
  if (failed(interfaces)) return card('This computer', refusal(interfaces));
  const list = Array.isArray(interfaces) ? interfaces : [];
  const rows = list.map((one) => {
    const address = one.InterfaceIP || one.Address || '';
    const name = one.Name && one.Name !== address && !/^\d+$/.test(one.Name) ? one.Name : '';
    const kind = interfaceKinds[one.InterfaceType] ?? '';
    return h('li', {},
      h('span', { class: 'mono' }, address || name || '—'),
      address && name ? h('span', { class: 'muted' }, ` ${name}`) : null,
      kind ? h('span', { class: 'tag' }, kind) : null,
      one.External ? h('span', { class: 'tag' }, 'Internet') : null);
  });
  return card('This computer',
    system && system.ComputerName ? facts([['Name', system.ComputerName]]) : null,
    h('p', { class: 'label' }, 'Interfaces'),
    rows.length ? h('ul', { class: 'plain' }, rows) : h('p', { class: 'muted' }, 'No interfaces known.'));
}

function connectionText(dialer, state) {
  if (failed(dialer)) return refusal(dialer);
  const rows = [];
  if (state) rows.push(['State', state]);
  if (dialer && dialer.EnablePrimary) {
    rows.push(['Dials on demand', dialer.Primary || '(no profile named)']);
    if (dialer.EnableSecondary && dialer.Secondary) rows.push(['Else', dialer.Secondary]);
  } else {
    rows.push(['Connection', 'Permanent (nothing is dialled)']);
  }
  return facts(rows);
}

export async function mount(root) {
  listenToTraffic();
  const stops = [];
  const counts = { machines: h('strong', { class: 'count' }, '…'), sessions: h('strong', { class: 'count' }, '…') };
  const servicesHolder = h('div', {});
  const connection = h('div', {});
  const graph = h('div', { class: 'graph', role: 'img', 'aria-label': 'Traffic of finished sessions per second, last five minutes' });
  const parts = h('div', { class: 'grid' });
  const bar = h('div', {});
  fill(root,
    h('div', { class: 'page-head' }, h('h1', {}, 'Overview'), bar),
    parts);
  let dialer = {};
  let dialState = '';
  let machineCount = 0;
  let sessionCount = 0;
  const showCounts = () => {
    counts.machines.textContent = String(machineCount);
    counts.sessions.textContent = String(sessionCount);
  };

  const load = async () => {
    let data;
    try {
      data = await api.get('/api/overview');
    } catch (error) {
      fill(parts, card('Overview', h('p', { class: 'refusal' }, error.message)));
      return;
    }
    dialer = data.dialer;
    machineCount = Number(data.machines) || 0;
    sessionCount = Number(data.sessions) || 0;
    fill(bar, failed(data.services) ? null : saveBar(data.autoSave, load));
    fill(connection, connectionText(dialer, dialState));
    const services = failed(data.services) ? data.services : (data.services || []);
    fill(servicesHolder, failed(services) ? refusal(services) : serviceTable(services, { compact: true, reload: load }));
    fill(parts,
      engineCard(data.system || {}),
      interfacesCard(data.system, data.interfaces),
      card('Internet connection', connection),
      card('On line now',
        h('div', { class: 'counts' },
          h('a', { href: '#/activity', class: 'count-box' }, counts.machines, h('span', {}, 'client machines')),
          h('a', { href: '#/activity', class: 'count-box' }, counts.sessions, h('span', {}, 'live sessions')))),
      h('section', { class: 'card span-all', 'aria-label': 'Traffic' },
        h('h2', {}, 'Traffic'),
        h('p', { class: 'muted small' }, 'Bytes of the sessions that finished in each second, for the last five minutes.'),
        graph),
      h('section', { class: 'card span-all', 'aria-label': 'Services' },
        h('div', { class: 'card-head' }, h('h2', {}, 'Services'), h('a', { href: '#/services', class: 'small' }, 'Manage services')),
        servicesHolder));
    showCounts();
  };
  await load();
  stops.push(makeGraph(graph));
  const reload = () => load();
  stops.push(
    api.on('machine-added', () => { machineCount += 1; showCounts(); }),
    api.on('machine-removed', () => { machineCount = Math.max(0, machineCount - 1); showCounts(); }),
    api.on('session-started', () => { sessionCount += 1; showCounts(); }),
    api.on('session-ended', () => { sessionCount = Math.max(0, sessionCount - 1); showCounts(); }),
    api.on('service-state', reload),
    api.on('service-added', reload),
    api.on('service-deleted', reload),
    api.on('service-changed', reload),
    api.on('resync', reload),
    api.on('dialer-changed', (data) => { if (data.record) dialer = data.record; fill(connection, connectionText(dialer, dialState)); }),
    api.on('dial-up-state', (data) => {
      dialState = data.text3 || `${data.text1}: state ${data.text2}`;
      fill(connection, connectionText(dialer, dialState));
    }),
  );
  return stops;
}
