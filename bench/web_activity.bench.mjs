// The Activity page under load (bench/run-web-console): 1,000 idle connections to the WWW
// proxy from 250 client addresses (each has sent the start of a request and waits) are opened
// while the page is open, then all closed. Prints how fast the page applied the engine's
// notifications, its JavaScript heap and DOM size, and the web console's memory, at rest and
// with the sessions live.
import { test, after } from 'node:test';
import net from 'node:net';
import { readFileSync } from 'node:fs';
import { launchBrowser, newPage, submitSignIn } from '../tests/web/browser.mjs';

const sessions = Number(process.env.KORVANE_BENCH_SESSIONS || 1000);
const proxyPort = Number(new URL(process.env.KORVANE_WWW_PROXY).port);
let browser;

after(async () => {
  if (browser) await browser.close();
});

function webConsoleMemory() {
  const pid = process.env.KORVANE_WEB_PID;
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number((status.match(new RegExp(`${name}:\\s+(\\d+)`)) || [0, 0])[1]);
  return `${(kib('VmRSS') / 1024).toFixed(1)} MiB resident (peak ${(kib('VmHWM') / 1024).toFixed(1)} MiB)`;
}

// After a garbage collection, so that what was taken out of the page no longer counts.
async function pageMetrics(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const value = (name) => (metrics.find((one) => one.name === name) || {}).value || 0;
  return `JS heap ${(value('JSHeapUsedSize') / 1048576).toFixed(1)} MiB used of ${(value('JSHeapTotalSize') / 1048576).toFixed(1)} MiB, ${value('Nodes')} DOM nodes`;
}

function openIdleClient(index) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port: proxyPort, localAddress: `127.0.1.${(index % 250) + 1}` });
    socket.once('connect', () => {
      socket.write('GET http://127.0.0.1/ HTTP/1.0\r\n');
      resolve(socket);
    });
    socket.once('error', reject);
  });
}

async function waitFor(page, condition, arg, timeoutMs) {
  const started = Date.now();
  for (;;) {
    const state = await page.evaluate(() => ({ ...window.korvaneActivity }));
    if (condition(state, arg)) return { state, ms: Date.now() - started };
    if (Date.now() - started > timeoutMs) return { state, ms: Date.now() - started, timedOut: true };
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test(`the Activity page with ${sessions} live sessions`, async () => {
  browser = await launchBrowser();
  const page = await newPage(browser);
  await submitSignIn(page, 'Administrator', '');
  await page.getByRole('heading', { name: 'Choose a new password' }).waitFor();
  await page.getByLabel('New password', { exact: true }).fill('bench-password');
  await page.getByLabel('New password again').fill('bench-password');
  await page.getByRole('button', { name: 'Change password' }).click();
  await page.getByRole('heading', { name: 'Overview' }).waitFor();
  await page.goto(`${new URL(page.url()).origin}/#/activity`);
  await page.getByRole('heading', { name: 'Activity' }).waitFor();
  await page.waitForTimeout(1000);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const base = await page.evaluate(() => ({ ...window.korvaneActivity }));
  const lines = [`load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`,
    `at rest: page ${await pageMetrics(cdp)}; web console ${webConsoleMemory()}`];

  const opened = Date.now();
  const clients = [];
  for (let i = 0; i < sessions; i += 1) clients.push(await openIdleClient(i));
  const openMs = Date.now() - opened;
  const up = await waitFor(page, (state) => state.sessions >= base.sessions + sessions, null, 120000);
  const upMs = Date.now() - opened;
  const upApplied = up.state.applied - base.applied;
  lines.push(`${sessions} connections opened in ${openMs} ms; the page showed ${up.state.sessions} live sessions on ${up.state.machines} machines ${upMs} ms after the first${up.timedOut ? ' (timed out)' : ''}`);
  const upBusy = up.state.busyMs - base.busyMs;
  lines.push(`  ${upApplied} notifications applied, ${Math.round(upApplied / (upMs / 1000))} a second as they came; the page busy ${upBusy.toFixed(0)} ms with them (${Math.round(upApplied / (upBusy / 1000))} a second of its time)`);
  await page.waitForTimeout(1000);
  lines.push(`live: page ${await pageMetrics(cdp)}; web console ${webConsoleMemory()}`);
  const frame = await page.evaluate(() => new Promise((resolve) => {
    const start = performance.now();
    requestAnimationFrame(() => resolve(performance.now() - start));
  }));
  lines.push(`  one frame with ${sessions} sessions in view: ${frame.toFixed(1)} ms`);

  const closing = Date.now();
  const before = await page.evaluate(() => ({ ...window.korvaneActivity }));
  for (const socket of clients) socket.destroy();
  const down = await waitFor(page, (state) => state.sessions <= base.sessions, null, 120000);
  const downMs = Date.now() - closing;
  const downApplied = down.state.applied - before.applied;
  const downBusy = down.state.busyMs - before.busyMs;
  lines.push(`all closed: the page showed ${down.state.sessions} live sessions ${downMs} ms later${down.timedOut ? ' (timed out)' : ''}`);
  lines.push(`  ${downApplied} notifications applied, ${Math.round(downApplied / (downMs / 1000))} a second as they came; the page busy ${downBusy.toFixed(0)} ms with them (${Math.round(downApplied / (downBusy / 1000))} a second of its time)`);
  await page.waitForTimeout(16000);  // the ended sessions leave the view
  const left = await page.evaluate(() => [document.querySelectorAll('section.machine').length, document.querySelectorAll('tr[data-session]').length, document.querySelectorAll('tr.ended').length]);
  lines.push(`after: page ${await pageMetrics(cdp)}; web console ${webConsoleMemory()}`);
  lines.push(`  in view: ${left[0]} machines, ${left[1]} session rows (${left[2]} ended)`);
  console.log(lines.join('\n'));
});
