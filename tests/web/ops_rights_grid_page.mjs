// The rights page's week grid in a real browser (the system's Chromium through
// playwright-core, headless): opens the Access right's second recipient from the keyboard
// (its summary focused, Enter), moves on with Tab and writes where the focus landed (its role
// and name), then the grid as the page drew it: per day (Monday first) the 24 cells' shading
// ("on", "part", "off") and what each cell says to a screen reader. Keeps a screenshot of the
// open recipient and "-phone.png" at a phone's width; writes one JSON object.
//   node ops_rights_grid_page.mjs URL USER PASSWORD SCREENSHOT UI_DIR
import { openSignedIn, phoneOverflow } from './ops_page.mjs';

const [url, user, password, screenshotPath, uiDir] = process.argv.slice(2);
const { browser, page, problems } = await openSignedIn(url, user, password, uiDir);
const result = {};
try {
  await page.getByRole('link', { name: 'Rights' }).click();
  await page.getByRole('heading', { name: 'Rights', exact: true }).waitFor();
  const access = page.locator('section[data-right="Access"]');
  const summary = access.locator('summary').nth(1);
  await summary.focus();
  await page.keyboard.press('Enter');
  await access.locator('details[open]').first().waitFor();
  result.time = await access.locator('details[open] p.small').first().textContent();
  await page.keyboard.press('Tab');
  result.focused = await page.evaluate(() => {
    const element = document.activeElement;
    return { role: element.getAttribute('role'), name: element.getAttribute('aria-label'), tag: element.tagName };
  });
  const grid = page.getByRole('table', { name: 'When recipient 2 of Access is allowed this week' });
  result.rowNames = await grid.locator('tbody th').allTextContents();
  result.shading = await grid.locator('tbody tr').evaluateAll((rows) => rows.map((row) => [...row.querySelectorAll('td')].map((cell) => cell.className)));
  result.cellWords = await grid.locator('tbody tr').evaluateAll((rows) => rows.map((row) => [...row.querySelectorAll('td')].map((cell) => cell.textContent)));
  await page.waitForTimeout(200);
  await page.screenshot({ path: screenshotPath, fullPage: true });
  result.phoneOverflow = await phoneOverflow(page, screenshotPath);
  result.problems = problems;
  process.stdout.write(JSON.stringify(result));
} finally {
  await browser.close();
}
