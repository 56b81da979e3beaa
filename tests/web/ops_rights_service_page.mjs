// A service's own Access right on the rights page in a real browser (the system's Chromium
// through playwright-core, headless), with an origin web server of its own on loopback: fetches
// a page with curl through the service (and one its ban filter refuses), opens the right's first
// recipient from the keyboard, limits it to a location this machine is not on (previewing the
// words first), fetches again, undoes the change from the page and fetches once more. Writes
// the words the page showed for the right, its filters (sentences and criteria) and the
// locations and DHCP assumptions, each fetch's status and the origin's count, and the phone's
// overflow, as one JSON object. Keeps screenshots of the previewed change, the saved one
// ("-saved.png"), the undone one ("-undone.png") and at a phone's width ("-phone.png"), and
// of the right's card ("-card.png", "-phone-card.png") and the locations' ("-assumptions.png").
//   node ops_rights_service_page.mjs URL USER PASSWORD PROXY_PORT SERVICE SCREENSHOT UI_DIR
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { countingOrigin, openSignedIn, phoneOverflow, previewLocations } from './ops_page.mjs';

const [url, user, password, proxyPort, service, screenshotPath, uiDir] = process.argv.slice(2);
const run = promisify(execFile);

const origin = await countingOrigin();
const { base } = origin;

// One GET of the path with curl through the service: its status, the start of its body, and
// how many requests the origin has answered.
async function fetchThroughProxy(path = '/page') {
  const { stdout } = await run('/usr/bin/curl', ['-s', '-m', '10', '-w', '\n%{http_code}', '-x',
    `http://127.0.0.1:${proxyPort}`, `${base}${path}`], { encoding: 'latin1' });
  const end = stdout.lastIndexOf('\n');
  return { status: Number(stdout.slice(end + 1)), served: origin.served(), body: stdout.slice(0, end).slice(0, 300) };
}

const result = { fetches: {} };
const { browser, page, problems } = await openSignedIn(url, user, password, uiDir);
try {
  result.fetches.before = await fetchThroughProxy();
  result.fetches.banned = await fetchThroughProxy('/banned');
  await page.getByRole('link', { name: 'Rights' }).click();
  await page.getByRole('heading', { name: 'Rights', exact: true }).waitFor();
  const card = page.locator(`section[data-service="${service}"][data-service-right="Access"]`);
  await card.waitFor();
  result.heading = await card.locator('h3').first().textContent();
  result.wordsBefore = await card.locator('.right-words li').allTextContents();
  // The recipient opened from the keyboard: its summary focused, Enter.
  const recipient = card.locator('details[data-recipient]').first();
  await recipient.locator('summary').focus();
  await page.keyboard.press('Enter');
  await card.locator('details[open]').first().waitFor();
  result.filterWords = await recipient.locator('.filters li').allTextContents();
  result.filterHeadings = await recipient.locator('.filters h3').allTextContents();
  result.criteria = await recipient.locator('table.criteria').evaluateAll((tables) => tables.map((table) => ({
    name: table.getAttribute('aria-label'),
    rows: [...table.querySelectorAll('tbody tr')].map((row) => [...row.querySelectorAll('td')].map((cell) => cell.textContent)),
  })));
  const assumptions = page.locator('section[data-assumptions]');
  result.assumptionHeading = await assumptions.locator('h2').textContent();
  result.locationWords = await assumptions.locator('.location-words li').allTextContents();
  result.assumptionWords = await assumptions.locator('.assumption-words li').allTextContents();
  await card.screenshot({ path: screenshotPath.replace(/\.png$/, '-card.png') });
  await assumptions.screenshot({ path: screenshotPath.replace(/\.png$/, '-assumptions.png') });

  const form = recipient.locator('form.locations-form');
  result.formName = await form.getAttribute('aria-label');
  result.wordsPreview = await previewLocations(card, form, '192.168.77.*');
  await page.waitForTimeout(200);
  await page.screenshot({ path: screenshotPath, fullPage: true });
  result.fetches.previewed = await fetchThroughProxy();
  await form.getByRole('button', { name: /^Save the locations/ }).click();
  await page.getByText(`The Access right of ${service} is changed.`).waitFor();
  result.fetches.limited = await fetchThroughProxy();
  // The rights read again after the save: the recipient, kept open, names the saved right.
  await recipient.locator('summary', { hasText: result.wordsPreview[0] }).waitFor();
  result.wordsSaved = await card.locator('.right-words li').allTextContents();
  await page.screenshot({ path: screenshotPath.replace(/\.png$/, '-saved.png'), fullPage: true });

  // Undone from the page.
  const undo = recipient.locator('form.locations-form');
  await undo.getByLabel('Only from these locations').uncheck();
  await undo.getByLabel('Allowed locations').fill('');
  await undo.getByRole('button', { name: /^Save the locations/ }).click();
  await recipient.locator('summary', { hasText: result.wordsBefore[0] }).waitFor({ timeout: 10000 }).catch(() => {});
  result.fetches.undone = await fetchThroughProxy();
  result.wordsUndone = await card.locator('.right-words li').allTextContents();
  await page.screenshot({ path: screenshotPath.replace(/\.png$/, '-undone.png'), fullPage: true });
  result.phoneOverflow = await phoneOverflow(page, screenshotPath);
  await card.screenshot({ path: screenshotPath.replace(/\.png$/, '-phone-card.png') });
  result.problems = problems;
  process.stdout.write(JSON.stringify(result));
} finally {
  await browser.close();
  origin.close();
}
