// History: what the history table says about a chosen period, as charts with the numbers in a
// table under each one and a CSV download of each table. Every number comes from one call,
// GET /api/history/figures/{from}/{to}, which reads the engine's history table.
import uPlot from '../../vendor/uPlot.esm.js';
import * as api from '../api.js';
import { h, fill, bytes, duration, actionButton } from '../ui.js';

// The charts and their tables: the figures' key, the CSV table's name, the columns.
const tables = {
  Days: { csv: 'days', title: 'Traffic per day', columns: [
    ['Date', 'Day', (v) => v], ['BytesIn', 'Bytes in', bytes], ['BytesOut', 'Bytes out', bytes],
    ['Sessions', 'Sessions', String]] },
  Hours: { csv: 'hours', title: 'Sessions by hour of the day', columns: [
    ['Hour', 'Hour', (v) => `${String(v).padStart(2, '0')}:00`], ['Sessions', 'Sessions', String]] },
  Users: { csv: 'users', title: 'Traffic by user', columns: [
    ['User', 'User', (v) => v || '(no user)'], ['BytesIn', 'Bytes in', bytes],
    ['BytesOut', 'Bytes out', bytes], ['Sessions', 'Sessions', String], ['Seconds', 'Time', duration]] },
  Services: { csv: 'services', title: 'Traffic by service', columns: [
    ['Service', 'Service', (v) => v], ['BytesIn', 'Bytes in', bytes], ['BytesOut', 'Bytes out', bytes],
    ['Sessions', 'Sessions', String]] },
  Servers: { csv: 'servers', title: 'Most visited servers', columns: [
    ['Server', 'Server', (v) => v], ['Sessions', 'Sessions', String], ['BytesIn', 'Bytes in', bytes],
    ['BytesOut', 'Bytes out', bytes]] },
};

function isoDay(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

// The numbers of one chart as a table; each cell carries its raw value for tests and readers.
function numbersTable(key, rows) {
  const spec = tables[key];
  return h('div', { class: 'table-wrap' },
    h('table', { class: 'list', dataset: { table: spec.csv } },
      h('caption', { class: 'sr-only' }, `${spec.title}: the numbers`),
      h('thead', {}, h('tr', {}, spec.columns.map(([, label]) => h('th', { scope: 'col' }, label)))),
      h('tbody', {}, rows.map((row) => h('tr', {}, spec.columns.map(([name, label, show], i) => {
        const value = row[name];
        const cell = i === 0 ? 'th' : 'td';
        return h(cell, { scope: i === 0 ? 'row' : undefined, class: typeof value === 'number' ? 'num' : undefined,
          'data-label': label, dataset: { value: String(value) } }, show(value));
      }))))));
}

// The table as a CSV file, from the server's own CSV of it.
function csvButton(key, period) {
  return actionButton('Download CSV', async () => {
    const answer = await api.get(`/api/history/csv/${tables[key].csv}/${api.part(period.From)}/${api.part(period.To)}`);
    const link = h('a', { href: URL.createObjectURL(new Blob([answer.csv], { type: 'text/csv' })), download: answer.fileName });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }, { kind: 'subtle small', label: `Download ${tables[key].title} as CSV` });
}

// A bar chart (uPlot) of the day or hour rows: one tick per row, the bars of two series side
// by side.
function barChart(container, xs, series, { step, name, label, valueText }) {
  const width = () => Math.max(280, container.clientWidth - 4);
  const plot = new uPlot({
    width: width(),
    height: 200,
    cursor: { drag: { x: false, y: false } },
    scales: {
      x: { time: false, range: () => [xs[0] - step / 2, xs[xs.length - 1] + step / 2] },
      y: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] },
    },
    axes: [
      // On a narrow screen a long row of ticks shows every third label.
      { stroke: '#5b6670', grid: { show: false }, splits: () => xs,
        values: (u, ticks) => ticks.map((t, i) => (xs.length > 12 && width() < 600 && i % 3 ? '' : label(t))) },
      { stroke: '#5b6670', grid: { stroke: '#e7ebee' }, size: 70, values: (u, ticks) => ticks.map(valueText) },
    ],
    series: [{ label: name, value: (u, v) => (v == null ? '' : label(v)) }, ...series.map((one, i) => ({
      label: one.label, stroke: one.colour, fill: one.fill, width: 1,
      paths: uPlot.paths.bars({ size: [series.length > 1 ? 0.4 : 0.6, 60],
        align: series.length > 1 ? (i === 0 ? -1 : 1) : 0 }),
      points: { show: false },
      value: (u, v) => (v == null ? '' : valueText(v)) }))],
  }, [xs, ...series.map((one) => one.values)], container);
  const resize = () => plot.setSize({ width: width(), height: 200 });
  window.addEventListener('resize', resize);
  return () => {
    window.removeEventListener('resize', resize);
    plot.destroy();
  };
}

// A ranking as bars of the page's own drawing: the longest bar is the largest total.
function rankingChart(key, rows, label, total) {
  const most = Math.max(1, ...rows.map(total));
  return h('ol', { class: 'ranking', 'aria-hidden': 'true' }, rows.map((row) => h('li', {},
    h('span', { class: 'ranking-name' }, label(row)),
    h('span', { class: 'ranking-track' }, h('span', { class: 'ranking-bar', dataset: { share: String(total(row) / most) } })),
    h('span', { class: 'ranking-value' }, key === 'Servers' ? `${row.Sessions}` : bytes(total(row))))));
}

function card(key, period, chart, rows) {
  return h('section', { class: 'card span-all', 'aria-label': tables[key].title, dataset: { chart: key } },
    h('div', { class: 'card-head' }, h('h2', {}, tables[key].title), csvButton(key, period)),
    chart,
    numbersTable(key, rows));
}

export async function mount(root) {
  const stops = [];
  const today = new Date();
  const weekAgo = new Date(today.getTime() - 6 * 86400000);
  const from = h('input', { type: 'date', id: 'history-from', value: isoDay(weekAgo), required: true });
  const to = h('input', { type: 'date', id: 'history-to', value: isoDay(today), required: true });
  const totals = h('div', { 'aria-live': 'polite' });
  const charts = h('div', { class: 'grid' });
  const form = h('form', { class: 'period', 'aria-label': 'Period' },
    h('div', { class: 'field' }, h('label', { for: 'history-from' }, 'From'), from),
    h('div', { class: 'field' }, h('label', { for: 'history-to' }, 'To'), to),
    h('button', { type: 'submit', class: 'button primary' }, 'Show'));
  fill(root, h('div', { class: 'page-head' }, h('h1', {}, 'History')), form, totals, charts);

  const stopCharts = () => { while (stops.length) stops.pop()(); };
  const show = async () => {
    stopCharts();
    let figures;
    try {
      figures = await api.get(`/api/history/figures/${api.part(from.value)}/${api.part(to.value)}`);
    } catch (error) {
      fill(totals, h('p', { class: 'refusal', role: 'alert' }, error.message));
      fill(charts);
      return;
    }
    const t = figures.Totals;
    fill(totals, h('p', { class: 'totals' },
      `${figures.Period.From} to ${figures.Period.To}: ${t.Sessions} sessions, ${bytes(t.BytesIn)} in, `
      + `${bytes(t.BytesOut)} out, ${t.Users} users`));
    const dayGraph = h('div', { class: 'graph', role: 'img', 'aria-label': 'Bytes in and out per day (the table below holds the numbers)' });
    const sessionGraph = h('div', { class: 'graph', role: 'img', 'aria-label': 'Sessions per day' });
    const hourGraph = h('div', { class: 'graph', role: 'img', 'aria-label': 'Sessions by hour of the day' });
    fill(charts,
      card('Days', figures.Period, h('div', {}, dayGraph, sessionGraph), figures.Days),
      card('Hours', figures.Period, hourGraph, figures.Hours),
      card('Users', figures.Period, rankingChart('Users', figures.Users, (r) => r.User || '(no user)', (r) => r.BytesIn + r.BytesOut), figures.Users),
      card('Services', figures.Period, rankingChart('Services', figures.Services, (r) => r.Service, (r) => r.BytesIn + r.BytesOut), figures.Services),
      card('Servers', figures.Period, rankingChart('Servers', figures.Servers, (r) => r.Server, (r) => r.Sessions), figures.Servers));
    for (const bar of charts.querySelectorAll('.ranking-bar')) bar.style.width = `${Math.round(Number(bar.dataset.share) * 100)}%`;
    // Days as their number in the period; each tick shows its date.
    const days = figures.Days.map((d, i) => i);
    const dayLabel = (i) => (figures.Days[i] ? figures.Days[i].Date.slice(5) : '');
    stops.push(
      barChart(dayGraph, days, [
        { label: 'Bytes in', colour: '#1f7a8c', fill: 'rgba(31,122,140,0.55)', values: figures.Days.map((d) => d.BytesIn) },
        { label: 'Bytes out', colour: '#c06c2b', fill: 'rgba(192,108,43,0.55)', values: figures.Days.map((d) => d.BytesOut) }],
      { step: 1, name: 'Day', label: dayLabel, valueText: bytes }),
      barChart(sessionGraph, days, [
        { label: 'Sessions', colour: '#4a5a9c', fill: 'rgba(74,90,156,0.55)', values: figures.Days.map((d) => d.Sessions) }],
      { step: 1, name: 'Day', label: dayLabel, valueText: String }),
      barChart(hourGraph, figures.Hours.map((r) => r.Hour), [
        { label: 'Sessions', colour: '#4a5a9c', fill: 'rgba(74,90,156,0.55)', values: figures.Hours.map((r) => r.Sessions) }],
      { step: 1, name: 'Hour', label: (v) => `${v}:00`, valueText: String }));
  };
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (form.reportValidity()) show();
  });
  await show();
  return [stopCharts, api.on('resync', show)];
}
