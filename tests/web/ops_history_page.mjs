// The history page in a real browser (the system's Chromium through playwright-core, headless):
// signs in, shows a period, keeps a screenshot of the page (and one at a phone's width, beside
// it as "-phone.png"), and writes the numbers of every table under a chart, as the page shows
// them, the CSV download and how far the page overflows a phone's width, to its standard output
// as one JSON object.
//   node ops_history_page.mjs URL USER PASSWORD FROM TO SCREENSHOT UI_DIR
import { openSignedIn, phoneOverflow } from './ops_page.mjs';

const [url, user, password, from, to, screenshotPath, uiDir] = process.argv.slice(2);
const { browser, page, problems } = await openSignedIn(url, user, password, uiDir);
try {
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
  const overflow = await phoneOverflow(page, screenshotPath);
  process.stdout.write(JSON.stringify({ tables, csv, csvName: download.suggestedFilename(), phoneOverflow: overflow, problems }));
} finally {
  await browser.close();
}
