// The history page in a real browser (the system's Chromium through playwright-core, headless):
// signs in, shows a period, keeps a screenshot of the page (and one at a phone's width, beside
// it as "-phone.png"), and writes the numbers of every table under a chart, as the page shows
// them, the CSV download and how far the page overflows a phone's width, to its standard output
// as one JSON object.
//   node ops_history_page.mjs URL USER PASSWORD FROM TO SCREENSHOT UI_DIR
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [url, user, password, from, to, screenshotPath, uiDir] = process.argv.slice(2);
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
  await page.goto(`${url}#/history`);
  await page.getByLabel('From').fill(from);
  await page.getByLabel('To').fill(to);
  await page.getByRole('button', { name: 'Show' }).click();
  await page.waitForFunction((wanted) => {
    const totals = document.querySelector('.totals');
    return totals && totals.textContent.startsWith(wanted) && document.querySelectorAll('.uplot').length === 3;
  }, `${from} to ${to}:`);
  await page.waitForTimeout(300);
  await page.screenshot({ path: screenshotPath, fullPage: true });
  const tables = await page.evaluate(() => {
    const all = {};
    for (const table of document.querySelectorAll('table[data-table]')) {
      all[table.dataset.table] = [...table.querySelectorAll('tbody tr')].map((row) =>
        [...row.children].map((cell) => cell.dataset.value));
    }
    return all;
  });
  // The CSV button hands over the server's CSV as a file.
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download Traffic by user as CSV' }).click(),
  ]);
  const csvPath = await download.path();
  const { readFile } = await import('node:fs/promises');
  const csv = await readFile(csvPath, 'utf8');
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(400);
  await page.screenshot({ path: screenshotPath.replace(/\.png$/, '-phone.png'), fullPage: true });
  const phoneOverflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  process.stdout.write(JSON.stringify({ tables, csv, csvName: download.suggestedFilename(), phoneOverflow, problems }));
} finally {
  await browser.close();
}
