// The cache page in a real browser (the system's Chromium through playwright-core, headless),
// with an origin web server of its own on loopback that counts the requests it answers: turns
// storing and serving on in the settings form, fetches two pages twice through the WWW proxy,
// removes one URL from the page, fetches both again, purges from the page, and fetches again.
// Keeps a screenshot of the page (and "-phone.png" at a phone's width) and writes the origin's
// counts after each step, what the page showed, and how far it overflows a phone's width, to
// its standard output as one JSON object.
//   node ops_cache_page.mjs URL USER PASSWORD PROXY_PORT SCREENSHOT UI_DIR
import http from 'node:http';
import { openSignedIn, phoneOverflow } from './ops_page.mjs';

const [url, user, password, proxyPort, screenshotPath, uiDir] = process.argv.slice(2);

const counts = {};
const origin = http.createServer((request, response) => {
  counts[request.url] = (counts[request.url] || 0) + 1;
  const body = `page ${request.url} `.repeat(200);
  response.writeHead(200, { 'Content-Type': 'text/html', 'Content-Length': String(Buffer.byteLength(body)),
    'Last-Modified': new Date(Date.now() - 86400000).toUTCString() });
  response.end(body);
});
await new Promise((resolve) => origin.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${origin.address().port}`;

// One GET of the origin's path through the WWW proxy; resolves with the status once the body
// has come whole (so the proxy has finished the entry by the next request).
function viaProxy(path) {
  return new Promise((resolve, reject) => {
    const request = http.request({ host: '127.0.0.1', port: Number(proxyPort), method: 'GET', path: `${base}${path}`,
      headers: { Host: new URL(base).host, Connection: 'close' } }, (response) => {
      response.resume();
      response.on('end', () => setTimeout(() => resolve(response.statusCode), 200));
    });
    request.on('error', reject);
    request.end();
  });
}

async function fetchBoth() {
  const statuses = [await viaProxy('/a'), await viaProxy('/b')];
  return { statuses, counts: { ...counts } };
}

const steps = {};
const { browser, page, problems } = await openSignedIn(url, user, password, uiDir);
try {
  await page.getByRole('link', { name: 'Cache' }).click();
  await page.getByRole('heading', { name: 'WWW cache' }).waitFor();
  const optionsField = page.locator('.field', { has: page.locator('code.key', { hasText: /^CacheOptions$/ }) }).locator('input');
  await optionsField.fill('3');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.getByText('The cache settings are changed.').waitFor();

  await viaProxy('/a');
  await viaProxy('/b');
  steps.cached = await fetchBoth();
  // The space used now shows the two entries.
  await page.reload();
  await page.getByRole('heading', { name: 'WWW cache' }).waitFor();
  steps.usedShown = await page.locator('.usage-words').getAttribute('data-total');
  steps.usedWords = await page.locator('.usage-words').textContent();
  await page.waitForTimeout(200);
  await page.screenshot({ path: screenshotPath, fullPage: true });

  await page.getByLabel('URL to remove').fill(`${base}/a`);
  await page.getByRole('button', { name: 'Remove URL' }).click();
  await page.getByText(`${base}/a is removed from the cache.`).waitFor();
  steps.removed = await fetchBoth();

  await page.getByRole('button', { name: 'Purge the cache' }).click();
  await page.getByText('The cache is being purged.').waitFor();
  // The purge goes on in the engine: the page reads the space again until it is empty.
  for (let i = 0; i < 40; i += 1) {
    await page.waitForTimeout(250);
    await page.reload();
    await page.getByRole('heading', { name: 'WWW cache' }).waitFor();
    if (await page.locator('.usage-words').getAttribute('data-total') === '0') break;
  }
  steps.usedAfterPurge = await page.locator('.usage-words').getAttribute('data-total');
  steps.purged = await fetchBoth();

  const overflow = await phoneOverflow(page, screenshotPath);
  process.stdout.write(JSON.stringify({ steps, phoneOverflow: overflow, problems }));
} finally {
  await browser.close();
  origin.close();
}
