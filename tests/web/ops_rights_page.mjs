// The rights page in a real browser (the system's Chromium through playwright-core, headless),
// with an origin web server of its own on loopback: fetches a page through the WWW proxy,
// limits the Access right's first recipient to a location this machine is not on (previewing
// the words first), fetches again, undoes the change from the page and fetches once more.
// Keeps a screenshot of the previewed change (and "-phone.png" at a phone's width) and writes each fetch's status and
// the origin's count, the words the page showed, and the phone's overflow, as one JSON object.
//   node ops_rights_page.mjs URL USER PASSWORD PROXY_PORT SCREENSHOT UI_DIR
import http from 'node:http';
import { openSignedIn, phoneOverflow } from './ops_page.mjs';

const [url, user, password, proxyPort, screenshotPath, uiDir] = process.argv.slice(2);

let served = 0;
const origin = http.createServer((request, response) => {
  served += 1;
  response.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': '6', 'Cache-Control': 'no-store' });
  response.end('served');
});
await new Promise((resolve) => origin.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${origin.address().port}`;

// One GET through the WWW proxy: its status, the start of its body, and how many requests the
// origin has answered.
function fetchThroughProxy() {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port: Number(proxyPort), method: 'GET', path: `${base}/page`,
      headers: { Host: new URL(base).host, Connection: 'close' } }, (response) => {
      let body = '';
      response.setEncoding('latin1');
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => resolve({ status: response.statusCode, served, body: body.slice(0, 300) }));
    });
    request.on('error', reject);
    request.end();
  });
}

const result = { fetches: {} };
const { browser, page, problems } = await openSignedIn(url, user, password, uiDir);
try {
  result.fetches.before = await fetchThroughProxy();
  await page.getByRole('link', { name: 'Rights' }).click();
  await page.getByRole('heading', { name: 'Rights', exact: true }).waitFor();
  const access = page.locator('section[data-right="Access"]');
  await access.waitFor();
  result.wordsBefore = await access.locator('.right-words li').allTextContents();
  await access.locator('summary').first().click();
  const form = access.locator('form.locations-form').first();
  await form.getByLabel('Only from these locations').check();
  await form.getByLabel('Allowed locations').fill('192.168.77.*');
  await form.getByRole('button', { name: /^Preview/ }).click();
  await access.getByText('With this change the right will say:').waitFor();
  result.wordsPreview = await access.locator('.right-words li').allTextContents();
  await page.waitForTimeout(200);
  await page.screenshot({ path: screenshotPath, fullPage: true });
  result.fetches.previewed = await fetchThroughProxy();
  await form.getByRole('button', { name: /^Save the locations/ }).click();
  await page.getByText('The Access right is changed.').waitFor();
  result.fetches.limited = await fetchThroughProxy();
  await access.locator('.right-words li').first().waitFor();
  result.wordsSaved = await page.locator('section[data-right="Access"] .right-words li').allTextContents();

  // Undone from the page.
  // The page keeps the recipient open when it reads the rights again after the save.
  const undo = page.locator('section[data-right="Access"] form.locations-form').first();
  await undo.waitFor();
  await undo.getByLabel('Only from these locations').uncheck();
  await undo.getByLabel('Allowed locations').fill('');
  await undo.getByRole('button', { name: /^Save the locations/ }).click();
  // Saved once the page's words are those of the start again.
  await page.waitForFunction((wanted) => {
    const first = document.querySelector('section[data-right="Access"] .right-words li');
    return first && first.textContent === wanted;
  }, result.wordsBefore[0]);
  result.fetches.undone = await fetchThroughProxy();
  result.wordsUndone = await page.locator('section[data-right="Access"] .right-words li').allTextContents();
  result.phoneOverflow = await phoneOverflow(page, screenshotPath);
  result.problems = problems;
  process.stdout.write(JSON.stringify(result));
} finally {
  await browser.close();
  origin.close();
}
