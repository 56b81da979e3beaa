// The web console in a real browser against the real engine on a new home: the first sign-in
// and its password change, refusals of a wrong password and of a change without the page's
// token, a download through the WWW proxy seen live in Activity and ended from there, a new
// user who sees the engine's refusals in words, a SOCKS service added, started and stopped,
// the pages on a phone's width, settings being typed that stay while another console saves
// them, and the banner when the engine goes away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { spawn } from 'node:child_process';
import { launchBrowser, newPage, screenshot, submitSignIn, signIn, wwwProxy, webUrl } from './browser.mjs';
import { anotherConsole } from './ops_page.mjs';

const adminPassword = 'Blue-Harbour-7';
let browser;
let admin;

// A web server on loopback that sends its answer slowly (1 KiB every 100 ms for a minute), so
// that a download through the proxy stays live until something ends it.
const slow = { server: null, port: 0, requests: [], finished: 0 };

before(async () => {
  browser = await launchBrowser();
  slow.server = http.createServer((request, response) => {
    slow.requests.push({ url: request.url, at: Date.now() });
    response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(600 * 1024) });
    let sent = 0;
    const timer = setInterval(() => {
      response.write(Buffer.alloc(1024, 0x61));
      sent += 1;
      if (sent === 600) {
        clearInterval(timer);
        slow.finished += 1;
        response.end();
      }
    }, 100);
    response.on('close', () => clearInterval(timer));
  });
  await new Promise((resolve) => slow.server.listen(0, '127.0.0.1', resolve));
  slow.port = slow.server.address().port;
});

after(async () => {
  if (browser) await browser.close();
  if (slow.server) {
    slow.server.closeAllConnections();
    slow.server.close();
  }
});

function noProblems(page) {
  assert.deepEqual(page.problems, [], 'the page reported errors');
}

// The words of the visible alert(s) on the page or in its dialog.
async function alertText(page) {
  const alert = page.locator('.form-error:visible, .refusal:visible').first();
  await alert.waitFor();
  return (await alert.textContent()).trim();
}

function assertWords(text) {
  assert.ok(text.length > 8, `"${text}" is not a sentence`);
  assert.doesNotMatch(text, /\b(40[0-9]|50[0-9])\b|undefined|\[object/, `"${text}" shows a code, not words`);
}

test('on a new home Administrator signs in and changes the password', async () => {
  admin = await newPage(browser);
  await admin.getByRole('heading', { name: 'Sign in to the engine' }).waitFor();
  await screenshot(admin, 'signin');
  await submitSignIn(admin, 'Administrator', '');
  await admin.getByRole('heading', { name: 'Choose a new password' }).waitFor();
  // The password just given is the old one: the page does not ask for it again.
  assert.equal(await admin.getByLabel('Current password').count(), 0);
  await admin.getByLabel('New password', { exact: true }).fill(adminPassword);
  await admin.getByLabel('New password again').fill('something else');
  await admin.getByRole('button', { name: 'Change password' }).click();
  assert.match(await alertText(admin), /differ/);
  await admin.getByLabel('New password again').fill(adminPassword);
  await screenshot(admin, 'change-password');
  await admin.getByRole('button', { name: 'Change password' }).click();
  await admin.getByRole('heading', { name: 'Overview' }).waitFor();
  const services = admin.getByRole('region', { name: 'Services' });
  await services.getByRole('row', { name: /WWW Proxy server/ }).waitFor();
  await admin.getByRole('region', { name: 'Engine' }).getByText(/Korvane/).first().waitFor();
  await screenshot(admin, 'overview');
  noProblems(admin);

  // The new password is the one that counts now: a fresh browser signs in with it.
  const again = await newPage(browser);
  await signIn(again, 'Administrator', adminPassword);
  await again.context().close();
});

test('a wrong password and a change without the page token are refused', async () => {
  const other = await newPage(browser);
  await submitSignIn(other, 'Administrator', 'not-the-password');
  const refused = await alertText(other);
  assertWords(refused);
  assert.equal(await other.getByRole('heading', { name: 'Overview' }).count(), 0);
  // A few more at once: the web console slows this address down, and the page says how long.
  const slowed = other.getByText(/try again in \d+ s/);
  for (let i = 0; i < 4 && !(await slowed.count()); i += 1) {
    await submitSignIn(other, 'Administrator', `still-not-it-${i}`);
    await other.waitForFunction(() => !document.querySelector('button[type=submit]').disabled || document.querySelector('.form-error:not([hidden])'));
    await other.waitForTimeout(200);
  }
  await slowed.waitFor({ timeout: 2000 });
  await screenshot(other, 'signin-refused');
  await other.context().close();

  const withoutToken = await admin.evaluate(async () => {
    const answer = await fetch('/api/commit', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    return { status: answer.status, body: await answer.json() };
  });
  assert.equal(withoutToken.status, 403);
  assertWords(withoutToken.body.error);
  const wrongToken = await admin.evaluate(async () => {
    const answer = await fetch('/api/users/Guest', { method: 'DELETE', headers: { 'X-CSRF-Token': 'forged' } });
    return answer.status;
  });
  assert.equal(wrongToken, 403);
  // Guest is still there: nothing was done.
  const users = await admin.evaluate(async () => (await (await fetch('/api/users')).json()).users.map((u) => u.Name));
  assert.ok(users.includes('Guest'));
});

test('a download through the WWW proxy shows in Activity at once and ends from the page', async () => {
  await admin.goto(`${new URL(admin.url()).origin}/#/activity`);
  await admin.getByRole('heading', { name: 'Activity' }).waitFor();
  await admin.waitForLoadState('networkidle').catch(() => {});
  const path = `/big-file-${Date.now()}.bin`;
  const url = `http://127.0.0.1:${slow.port}${path}`;
  const curl = spawn('curl', ['-s', '-S', '-o', '/dev/null', '-x', wwwProxy, url], { stdio: ['ignore', 'ignore', 'pipe'] });
  let curlError = '';
  curl.stderr.on('data', (chunk) => { curlError += chunk; });
  const exited = new Promise((resolve) => curl.on('exit', (code) => resolve({ code, at: Date.now() })));
  const started = Date.now();
  const row = admin.locator('section.machine tr[data-session]', { hasText: path });
  admin.on('console', (m) => console.log('admin page:', m.type(), m.text()));
  try {
    await row.waitFor({ timeout: 10000 });
  } catch (failure) {
    await screenshot(admin, 'failure-activity');
    console.log(JSON.stringify(await admin.evaluate(() => window.korvaneActivity)), JSON.stringify(slow.requests), curlError);
    throw failure;
  }
  const seen = Date.now();
  const request = slow.requests.find((one) => one.url.includes(path));
  assert.ok(request, 'the download reached the web server');
  // Measured from the moment the engine had the request (the server got it): the page shows it
  // within a second, with no reload.
  assert.ok(seen - request.at < 1000, `the session showed ${seen - request.at} ms after the request`);
  assert.ok(seen - started < 3000, `the session showed ${seen - started} ms after curl started`);
  await row.getByText('live').waitFor();
  await screenshot(admin, 'activity');

  await row.getByRole('button', { name: /^End session/ }).click();
  const end = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve(null), 8000))]);
  assert.ok(end, 'curl still runs after the session was ended');
  assert.notEqual(end.code, 0, 'curl finished the download instead of being cut');
  assert.equal(slow.finished, 0, 'the server sent the whole file');
  await row.getByText('ended').waitFor();
  await row.getByText(/↓ \d/).waitFor();
  await screenshot(admin, 'activity-ended');
  noProblems(admin);
});

test('a new user signs in in a second browser and sees the refusals in words', async () => {
  await admin.goto(`${new URL(admin.url()).origin}/#/accounts`);
  await admin.getByRole('heading', { name: 'Accounts' }).waitFor();
  await admin.getByRole('row', { name: /Administrator/ }).first().waitFor();
  await admin.getByRole('button', { name: 'Add user' }).click();
  const dialog = admin.getByRole('dialog', { name: 'Add a user' });
  await dialog.getByLabel('Account name').fill('carol');
  await dialog.getByLabel('Real name').fill('Carol Example');
  await dialog.getByLabel('Password', { exact: true }).fill('carols-secret');
  await screenshot(admin, 'accounts-add-user');
  await dialog.getByRole('button', { name: 'Add user' }).click();
  await dialog.waitFor({ state: 'detached' });
  const carolRow = admin.getByRole('row', { name: /carol/ });
  await carolRow.getByText('Carol Example').waitFor();
  await screenshot(admin, 'accounts');

  const carol = await newPage(browser);
  await signIn(carol, 'carol', 'carols-secret');
  // The overview shows what carol may see and says in words what she may not.
  await carol.goto(`${new URL(carol.url()).origin}/#/accounts`);
  await carol.getByRole('heading', { name: 'Accounts' }).waitFor();
  const refusal = await alertText(carol);
  assertWords(refusal);
  assert.match(refusal, /may not|needs|not allowed|refused/i);
  await screenshot(carol, 'accounts-refused');

  await carol.goto(`${new URL(carol.url()).origin}/#/services`);
  await carol.getByRole('heading', { name: 'Services' }).waitFor();
  const start = carol.getByRole('button', { name: /^(Stop|Start) WWW Proxy server$/ });
  if (await start.count()) {
    await start.click();
    const notice = carol.locator('.notice-error');
    await notice.waitFor();
    assertWords((await notice.textContent()).trim());
  } else {
    assertWords(await alertText(carol));
  }
  await screenshot(carol, 'services-refused');
  noProblems(carol);
  await carol.context().close();
});

test('a SOCKS service is added, started and stopped from the Services page', async () => {
  await admin.goto(`${new URL(admin.url()).origin}/#/services`);
  await admin.getByRole('heading', { name: 'Services' }).waitFor();
  await admin.getByRole('button', { name: 'Add service' }).click();
  const dialog = admin.getByRole('dialog', { name: 'Add a service' });
  const classes = dialog.getByLabel('Class');
  const socks = await classes.locator('option', { hasText: /SOCKS/i }).first().getAttribute('value');
  await classes.selectOption(socks);
  await dialog.getByLabel('Name', { exact: true }).fill('SOCKS Proxy');
  await screenshot(admin, 'services-add');
  await dialog.getByRole('button', { name: 'Add service' }).click();
  await dialog.waitFor({ state: 'detached' });
  const row = admin.locator('tr[data-service="SOCKS Proxy"]');
  await row.waitFor();
  const state = row.locator('.badge');
  // A new service is launched by the engine when it is added; stop it, then start it again.
  if ((await state.textContent()) !== 'Stopped') {
    await row.getByRole('button', { name: 'Stop SOCKS Proxy' }).click();
    await row.locator('.badge', { hasText: 'Stopped' }).waitFor();
  }
  await row.getByRole('button', { name: 'Start SOCKS Proxy' }).click();
  await row.locator('.badge', { hasText: 'Running' }).waitFor();
  await screenshot(admin, 'services');
  await row.getByRole('button', { name: 'Stop SOCKS Proxy' }).click();
  await row.locator('.badge', { hasText: 'Stopped' }).waitFor();

  await row.getByRole('button', { name: 'Edit SOCKS Proxy' }).click();
  const edit = admin.getByRole('dialog', { name: 'Edit SOCKS Proxy' });
  const port = edit.getByLabel(/^Port number/);
  await port.waitFor();
  await screenshot(admin, 'services-edit');
  // A number out of range is caught in words before anything is sent; a good one is taken
  // and the list shows it.
  await port.fill('99999999999');
  await edit.getByRole('button', { name: 'Save' }).click();
  assert.match(await alertText(admin), /Port number must be a whole number/);
  await port.fill('1081');
  await edit.getByRole('button', { name: 'Save' }).click();
  await edit.waitFor({ state: 'detached' });
  await row.locator('td', { hasText: /^1081$/ }).waitFor();
  noProblems(admin);
});

test('every page fits a phone and is usable with the keyboard', async () => {
  const phone = await newPage(browser, { phone: true });
  await signIn(phone, 'Administrator', adminPassword);
  for (const name of ['overview', 'activity', 'accounts', 'services']) {
    await phone.goto(`${new URL(phone.url()).origin}/#/${name}`);
    await phone.getByRole('heading', { level: 1 }).waitFor();
    await phone.waitForLoadState('networkidle').catch(() => {});
    const widths = await phone.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(widths[0] <= widths[1], `${name} is ${widths[0]} px wide on a ${widths[1]} px screen`);
    await screenshot(phone, `${name}-phone`);
  }
  // Going back with Shift+Tab from the page reaches the navigation, and Enter on a link opens
  // its page.
  let focused = '';
  for (let i = 0; i < 12 && focused !== 'Activity'; i += 1) {
    await phone.keyboard.press('Shift+Tab');
    focused = await phone.evaluate(() => document.activeElement.textContent.trim());
  }
  assert.equal(focused, 'Activity');
  await phone.keyboard.press('Enter');
  await phone.getByRole('heading', { name: 'Activity' }).waitFor();
  noProblems(phone);
  await phone.context().close();
});

// The input of a settings form's top-level field `key` in the card `card` (a CSS selector),
// found afresh each time (a form built again has new inputs).
function settingInput(page, card, key) {
  return page.locator(`${card} .settings > .settings-grid > .field`, { has: page.locator('code.key', { hasText: new RegExp(`^${key}$`) }) })
    .locator('input');
}

// Types `typed` into the field over what it held, then has the other console save `body` at
// `path`, and waits until the page has read the settings again: its note shows, or the field
// holds something else than was typed.
async function typeWhileAnotherSaves(page, card, key, typed, save, path, body) {
  const input = settingInput(page, card, key);
  await input.click();
  await input.press('Control+A');
  await input.pressSequentially(typed);
  await save(path, body);
  await page.waitForFunction(([cardSelector, field, text]) => {
    const note = document.querySelector(`${cardSelector} .changed-elsewhere`);
    const code = [...document.querySelectorAll(`${cardSelector} .settings > .settings-grid > .field code.key`)]
      .find((one) => one.textContent === field);
    return (note && !note.hidden) || !code || code.closest('.field').querySelector('input').value !== text;
  }, [card, key, typed], { timeout: 10000 });
  return input;
}

const elsewhere = 'Changed elsewhere since you began: Save overwrites, Discard reloads';

test('settings being typed stay while another console saves them, until Save or Discard', async () => {
  const save = await anotherConsole(webUrl, 'Administrator', adminPassword);
  const readCache = () => admin.evaluate(async () => (await (await fetch('/api/cache')).json()).settings);

  // The cache: the other console saves the size being typed and another value; what the person
  // typed stays, in focus (the next key goes on into it), and Save writes what the form shows.
  await admin.goto(`${new URL(admin.url()).origin}/#/cache`);
  await admin.getByRole('heading', { name: 'WWW cache' }).waitFor();
  const cache = 'section[aria-labelledby="cache-settings"]';
  const before = await readCache();
  const size = await typeWhileAnotherSaves(admin, cache, 'MaxSize', '77', save, '/api/cache',
    { settings: { MaxSize: 33, DaysBeforeCheckVolatile: before.DaysBeforeCheckVolatile + 3 } });
  assert.equal(await size.inputValue(), '77', 'the size being typed was replaced by the other console\'s');
  assert.ok(await size.evaluate((input) => input === document.activeElement), 'the field being typed in lost the focus');
  const cacheNote = admin.locator(`${cache} .changed-elsewhere`);
  assert.equal((await cacheNote.textContent()).trim(), elsewhere);
  assert.ok(await cacheNote.isVisible());
  await admin.keyboard.type('1');
  assert.equal(await size.inputValue(), '771');
  await screenshot(admin, 'cache-changed-elsewhere');
  await admin.locator(cache).getByRole('button', { name: 'Save settings' }).click();
  await admin.getByText('The cache settings are changed.').waitFor();
  const saved = await readCache();
  assert.equal(saved.MaxSize, 771, 'Save did not write the typed size');
  assert.equal(saved.DaysBeforeCheckVolatile, before.DaysBeforeCheckVolatile, 'Save did not write what the form showed');
  assert.ok(await cacheNote.isHidden(), 'the note stayed after the save');
  assert.equal(await settingInput(admin, cache, 'MaxSize').inputValue(), '771');

  // The dialer: the same, and Discard shows the other console's value.
  await admin.goto(`${new URL(admin.url()).origin}/#/dialer`);
  await admin.getByRole('heading', { name: 'Dialer', exact: true }).waitFor();
  const dialer = 'section[aria-labelledby="dialer-settings"]';
  await settingInput(admin, dialer, 'TimeBetweenRetries').waitFor();
  const pause = await typeWhileAnotherSaves(admin, dialer, 'TimeBetweenRetries', '2500', save, '/api/dialer',
    { settings: { TimeBetweenRetries: 1500 } });
  assert.equal(await pause.inputValue(), '2500', 'the pause being typed was replaced by the other console\'s');
  assert.ok(await admin.locator(`${dialer} .changed-elsewhere`).isVisible());
  await screenshot(admin, 'dialer-changed-elsewhere');
  await admin.locator(dialer).getByRole('button', { name: /^Discard/ }).click();
  assert.equal(await settingInput(admin, dialer, 'TimeBetweenRetries').inputValue(), '1500',
    'Discard did not show the other console\'s value');
  assert.ok(await admin.locator(`${dialer} .changed-elsewhere`).isHidden());
  assert.equal(await admin.locator(dialer).getByRole('button', { name: /^Discard/ }).count(), 0);
  noProblems(admin);
});

test('when the engine goes away the page says so', async () => {
  await admin.goto(`${new URL(admin.url()).origin}/#/overview`);
  await admin.getByRole('heading', { name: 'Overview' }).waitFor();
  process.kill(Number(process.env.KORVANE_ENGINE_PID), 'SIGTERM');
  const banner = admin.locator('#banner');
  // The event stream ends, or the next call fails: either way the banner comes.
  await admin.waitForTimeout(1500);
  await admin.goto(`${new URL(admin.url()).origin}/#/activity`);
  await banner.waitFor({ state: 'visible', timeout: 15000 });
  assert.match(await banner.textContent(), /engine|cannot be reached/);
  // Signing in again while the engine is away says so, and the page keeps trying by itself.
  await admin.getByRole('heading', { name: 'Sign in to the engine' }).waitFor();
  await submitSignIn(admin, 'Administrator', adminPassword);
  await admin.getByText(/Trying again in 5 s/).waitFor();
  assertWords(await alertText(admin));
  await screenshot(admin, 'engine-lost');
});
