// The rights page in a real browser (the system's Chromium through playwright-core, headless),
// with an origin web server of its own on loopback: fetches a page through the WWW proxy,
// limits the Access right's first recipient to a location this machine is not on (previewing
// the words first), fetches again, undoes the change from the page (another console changing
// another right meanwhile) and fetches once more. Keeps screenshots of the previewed change,
// the saved one ("-saved.png"), the undone one ("-undone.png") and at a phone's width
// ("-phone.png"), and writes each fetch's status and the origin's count, the words the page
// showed, the undo's edits as they stood after the other console's change, and the phone's
// overflow, as one JSON object.
//   node ops_rights_page.mjs URL USER PASSWORD PROXY_PORT SCREENSHOT UI_DIR
import http from 'node:http';
import { anotherConsole, countingOrigin, openSignedIn, phoneOverflow, previewLocations } from './ops_page.mjs';

const [url, user, password, proxyPort, screenshotPath, uiDir] = process.argv.slice(2);

const origin = await countingOrigin();
const { base } = origin;

// One GET through the WWW proxy: its status, the start of its body, and how many requests the
// origin has answered.
function fetchThroughProxy() {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port: Number(proxyPort), method: 'GET', path: `${base}/page`,
      headers: { Host: new URL(base).host, Connection: 'close' } }, (response) => {
      let body = '';
      response.setEncoding('latin1');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, served: origin.served(), body: body.slice(0, 300) }));
    });
    request.on('error', reject);
    request.end();
  });
}

const result = { fetches: {} };
const { browser, page, problems } = await openSignedIn(url, user, password, uiDir);
try {
  // Signed in before the Access right is limited: a console signs in only where it may.
  const changeFromAnotherConsole = await anotherConsole(url, user, password);
  result.fetches.before = await fetchThroughProxy();
  await page.getByRole('link', { name: 'Rights' }).click();
  await page.getByRole('heading', { name: 'Rights', exact: true }).waitFor();
  const access = page.locator('section[data-right="Access"]');
  await access.waitFor();
  result.wordsBefore = await access.locator('.right-words li').allTextContents();
  await access.locator('summary').first().click();
  const form = access.locator('form.locations-form').first();
  result.wordsPreview = await previewLocations(access, form, '192.168.77.*');
  await page.waitForTimeout(200);
  await page.screenshot({ path: screenshotPath, fullPage: true });
  result.fetches.previewed = await fetchThroughProxy();
  // Edited after the preview (a space the patterns do not keep), the words say they are old
  // until the next preview.
  await form.getByLabel('Allowed locations').press('End');
  await form.getByLabel('Allowed locations').press('Space');
  result.noteEdited = await access.locator('.right-words p').allTextContents();
  await form.getByRole('button', { name: /^Preview/ }).click();
  await access.getByText('With this change the right will say:').waitFor();
  await form.getByRole('button', { name: /^Save the locations/ }).click();
  await page.getByText('The Access right is changed.').waitFor();
  result.fetches.limited = await fetchThroughProxy();
  // The rights read again after the save (the save and its change event each read them): the
  // recipient, kept open, names the saved right.
  const recipient = page.locator('section[data-right="Access"] details[data-recipient="0-0"]');
  await recipient.locator('summary', { hasText: result.wordsPreview[0] }).waitFor();
  result.wordsSaved = await page.locator('section[data-right="Access"] .right-words li').allTextContents();
  await page.screenshot({ path: screenshotPath.replace(/\.png$/, '-saved.png'), fullPage: true });

  // Undone from the page. While the person edits, another console changes another right: the
  // page reads the rights again and must leave the person's unsaved edits as they are.
  const undo = recipient.locator('form.locations-form');
  await undo.getByLabel('Only from these locations').uncheck();
  await undo.getByLabel('Allowed locations').fill('');
  await changeFromAnotherConsole('/api/rights/1/recipients/0/locations', { ExcludedLocations: ['10.99.0.1'] });
  await page.waitForFunction(() => document.querySelector(
    'section[data-right="StartStop"] textarea[name="ExcludedLocations"]')?.value === '10.99.0.1');
  result.editsKept = {
    SpecifyLocation: await undo.getByLabel('Only from these locations').isChecked(),
    IncludedLocations: await undo.getByLabel('Allowed locations').inputValue(),
  };
  await undo.getByRole('button', { name: /^Save the locations/ }).click();
  // Saved once the rights read back name the right of the start again (the words the test
  // compares; an undo that saved something else shows there, and in the fetch after it).
  await recipient.locator('summary', { hasText: result.wordsBefore[0] }).waitFor({ timeout: 10000 }).catch(() => {});
  result.fetches.undone = await fetchThroughProxy();
  result.wordsUndone = await page.locator('section[data-right="Access"] .right-words li').allTextContents();
  await page.screenshot({ path: screenshotPath.replace(/\.png$/, '-undone.png'), fullPage: true });
  result.phoneOverflow = await phoneOverflow(page, screenshotPath);
  result.problems = problems;
  process.stdout.write(JSON.stringify(result));
} finally {
  await browser.close();
  origin.close();
}
