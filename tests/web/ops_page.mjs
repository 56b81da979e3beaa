// What the operations pages' browser scripts share (each run by a C++ test beside a real engine
// and web console): the system's Chromium through playwright-core, headless and with its
// background networking off, a page signed in as the account given, the errors the page
// reports, the phone's-width screenshot with how far the page overflows it, a second console of
// the same account that saves changes beside the page (the browser tests use it too), and an
// origin web server on loopback that counts the requests it answers.
import http from 'node:http';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

// A browser and a page on the overview after signing in; problems collects the page's errors.
export async function openSignedIn(url, user, password, uiDir) {
  const { chromium } = await import(pathToFileURL(join(uiDir, 'node_modules/playwright-core/index.mjs')).href);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps'],
  });
  const problems = [];
  try {
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) problems.push(message.text());
    });
    await page.goto(url);
    await page.getByLabel('Account').fill(user);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForSelector('main[data-page="overview"]');
    return { browser, page, problems };
  } catch (error) {
    await browser.close();
    throw error;
  }
}

// The page at a phone's width in a screenshot beside the other ("-phone.png"); answers how
// many pixels the page is wider than the phone.
export async function phoneOverflow(page, screenshotPath) {
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(400);
  await page.screenshot({ path: screenshotPath.replace(/\.png$/, '-phone.png'), fullPage: true });
  return page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
}

// A console of its own (a second sign-in of the account): answers its change(path, body),
// which saves a change as that console.
export async function anotherConsole(pageUrl, account, secret) {
  const signIn = await fetch(new URL('/api/login', pageUrl), { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ user: account, password: secret }) });
  if (signIn.status !== 200) throw new Error(`the second sign-in answered ${signIn.status}: ${await signIn.text()}`);
  const { csrfToken } = await signIn.json();
  const cookie = signIn.headers.get('set-cookie').split(';')[0];
  return async (path, body) => {
    const changed = await fetch(new URL(path, pageUrl), { method: 'PUT',
      headers: { 'Content-Type': 'application/json', Cookie: cookie, 'X-CSRF-Token': csrfToken }, body: JSON.stringify(body) });
    if (changed.status !== 200) throw new Error(`the other console's change answered ${changed.status}: ${await changed.text()}`);
  };
}

// An origin web server on 127.0.0.1 that answers every request with the text "served":
// { base: "http://127.0.0.1:<port>", served() -> requests answered so far, close() }.
export async function countingOrigin() {
  let served = 0;
  const server = http.createServer((request, response) => {
    served += 1;
    response.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': '6', 'Cache-Control': 'no-store' });
    response.end('served');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, served: () => served, close: () => server.close() };
}

// On the rights page: limits a recipient's locations form (in the right's card) to the address
// pattern given and previews the change; answers the right's words the preview shows.
export async function previewLocations(card, form, pattern) {
  await form.getByLabel('Only from these locations').check();
  await form.getByLabel('Allowed locations').fill(pattern);
  await form.getByRole('button', { name: /^Preview/ }).click();
  await card.getByText('With this change the right will say:').waitFor();
  return card.locator('.right-words li').allTextContents();
}
