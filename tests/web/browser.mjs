// What the browser tests share: the system's Chromium through playwright-core, headless and
// with its background networking off, pages of the web console, and screenshots kept as the
// tests' output. tests/web/run-browser-tests sets the environment read here.
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the tests through tests/web/run-browser-tests`);
  return value;
};

export const webUrl = env('KORVANE_WEB_URL');
export const wwwProxy = env('KORVANE_WWW_PROXY');
const screens = env('KORVANE_SCREENS');

const { chromium } = await import(pathToFileURL(join(env('KORVANE_UI_DIR'), 'node_modules/playwright-core/index.mjs')).href);

// Chromium as a user's would run, less everything that talks to the Internet by itself.
export function launchBrowser() {
  return chromium.launch({
    executablePath: env('KORVANE_CHROMIUM'),
    headless: true,
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-default-apps',
      '--disable-domain-reliability', '--no-pings', '--metrics-recording-only',
    ],
  });
}

// A fresh browser context (its own cookies) with a desktop or a phone's window.
export async function newPage(browser, { phone = false } = {}) {
  const context = await browser.newContext(phone
    ? { viewport: { width: 390, height: 844 }, deviceScaleFactor: 1, isMobile: true, hasTouch: true }
    : { viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    // An answer of 401 or 403 is the page's business; the browser logs it all the same.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) page.problems.push(`console error: ${message.text()}`);
  });
  await page.goto(webUrl);
  return page;
}

export async function screenshot(page, name, options = {}) {
  await page.waitForTimeout(150);  // let the last frame paint
  await page.screenshot({ path: join(screens, `${name}.png`), fullPage: true, ...options });
}

// Signs in on the sign-in form; answers when the form has been sent.
export async function submitSignIn(page, user, password) {
  await page.getByLabel('Account').fill(user);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

// Signs in and waits for the overview.
export async function signIn(page, user, password) {
  await submitSignIn(page, user, password);
  await page.getByRole('heading', { name: 'Overview' }).waitFor();
}
