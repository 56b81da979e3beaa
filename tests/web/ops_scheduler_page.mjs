// The scheduler page in a real browser (the system's Chromium through playwright-core,
// headless): adds a daily event at the time given with the keyboard-usable dialog, waits until
// the page's scheduler log shows it processed (a screenshot then, and "-phone.png" at a phone's
// width), edits it (a new description and time), runs it now and waits for the log's line,
// then deletes it. A bad time is tried first and the dialog's words kept. Writes what the page
// showed at each step as one JSON object.
//   node ops_scheduler_page.mjs URL USER PASSWORD TIME SCREENSHOT UI_DIR
import { openSignedIn, phoneOverflow } from './ops_page.mjs';

const [url, user, password, time, screenshotPath, uiDir] = process.argv.slice(2);
const { browser, page, problems } = await openSignedIn(url, user, password, uiDir);
const result = {};
try {
  await page.getByRole('link', { name: 'Scheduler' }).click();
  await page.getByRole('heading', { name: 'Scheduler', exact: true }).waitFor();
  const events = page.locator('table.events');
  await events.waitFor();

  // The dialog, filled from the keyboard: Description is focused when it opens.
  await page.getByRole('button', { name: 'Add event' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor();
  result.focusedAtOpen = await page.evaluate(() => document.activeElement && document.activeElement.labels
    && document.activeElement.labels[0] && document.activeElement.labels[0].textContent);
  await page.keyboard.type('Morning roll-over');
  await dialog.getByLabel('Runs').selectOption({ label: 'Every day' });
  await dialog.getByLabel('Action', { exact: true }).selectOption({ label: 'Roll over logfiles' });
  // A time the scheduler cannot take: its words stay in the dialog, nothing is added.
  await dialog.getByLabel('Time').fill('');
  await dialog.getByRole('button', { name: 'Save' }).click();
  result.badTimeWords = await dialog.getByRole('alert').textContent();
  await dialog.getByLabel('Time').fill(time);
  await dialog.getByLabel('Time').press('Enter');
  await dialog.waitFor({ state: 'detached' });
  const row = events.locator('tr', { hasText: 'Morning roll-over' });
  await row.waitFor();
  result.added = { when: await row.locator('td.when').textContent(), id: await row.getAttribute('data-event') };
  const today = page.locator('.calendar-day.today');
  await today.locator('li', { hasText: 'Morning roll-over' }).waitFor();
  result.calendarToday = (await today.locator('li').allTextContents());

  // The engine's clock reaches the time: the log, read again by the page, shows the run.
  const log = page.locator('.scheduler-log');
  await log.locator('li', { hasText: 'Event processed: Morning roll-over' }).waitFor({ timeout: 90000 });
  result.processedLine = await log.locator('li', { hasText: 'Event processed: Morning roll-over' }).first().textContent();
  await page.waitForTimeout(200);
  await page.screenshot({ path: screenshotPath, fullPage: true });
  result.phoneOverflow = await phoneOverflow(page, screenshotPath);
  await page.setViewportSize({ width: 1280, height: 900 });

  // Edited: a new description and time.
  await row.getByRole('button', { name: 'Edit Morning roll-over' }).click();
  await dialog.waitFor();
  await dialog.getByLabel('Description').fill('Evening roll-over');
  await dialog.getByLabel('Time').fill('20:30');
  await dialog.getByRole('button', { name: 'Save' }).click();
  await dialog.waitFor({ state: 'detached' });
  const edited = events.locator('tr', { hasText: 'Evening roll-over' });
  await edited.waitFor();
  result.edited = { when: await edited.locator('td.when').textContent(), rows: await events.locator('tbody tr').count() };

  // Run now: the log shows it forced.
  await edited.getByRole('button', { name: 'Run Evening roll-over now' }).click();
  await log.locator('li', { hasText: 'Event forced: Evening roll-over' }).waitFor({ timeout: 20000 });
  result.forced = true;

  // Deleted, after the question.
  await edited.getByRole('button', { name: 'Delete Evening roll-over' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await events.locator('td', { hasText: 'No scheduled events.' }).waitFor();
  result.deleted = true;
  result.advancedWords = await page.locator('.network-words').textContent();
  result.problems = problems;
  process.stdout.write(JSON.stringify(result));
} catch (error) {
  await page.screenshot({ path: screenshotPath.replace(/\.png$/, '-failed.png'), fullPage: true }).catch(() => {});
  throw error;
} finally {
  await browser.close();
}
