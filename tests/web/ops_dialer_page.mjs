// The dialer page in a real browser (the system's Chromium through playwright-core, headless):
// dials the profile from the page, waits until its state reads "Connected" (a screenshot then,
// and "-phone.png" at a phone's width), hangs it up and waits for the hang-up's state. Writes
// every state the profile's row showed, in order, and the page's log of state changes, to its
// standard output as one JSON object.
//   node ops_dialer_page.mjs URL USER PASSWORD PROFILE SCREENSHOT UI_DIR
import { openSignedIn, phoneOverflow } from './ops_page.mjs';

const [url, user, password, profile, screenshotPath, uiDir] = process.argv.slice(2);
const { browser, page, problems } = await openSignedIn(url, user, password, uiDir);
try {
  await page.getByRole('link', { name: 'Dialer' }).click();
  await page.getByRole('heading', { name: 'Dialer' }).waitFor();
  const row = page.locator(`tr[data-profile="${profile}"]`);
  await row.waitFor();
  const before = await row.locator('.dial-state').textContent();
  // Every state the row shows, as the page changes it.
  await page.evaluate(() => {
    window.seenStates = [];
    const watch = new MutationObserver(() => {
      const cell = document.querySelector('.dial-state');
      const text = cell ? cell.textContent : '';
      if (window.seenStates[window.seenStates.length - 1] !== text) window.seenStates.push(text);
    });
    watch.observe(document.querySelector('main'), { subtree: true, childList: true, characterData: true });
  });
  await page.getByRole('button', { name: `Dial ${profile}` }).click();
  await row.locator('.dial-state', { hasText: /^Connected$/ }).waitFor({ timeout: 20000 });
  await page.waitForTimeout(200);
  await page.screenshot({ path: screenshotPath, fullPage: true });
  const overflow = await phoneOverflow(page, screenshotPath);
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.getByRole('button', { name: `Hang up ${profile}` }).click();
  await row.locator('.dial-state', { hasText: /^Disconnected from / }).waitFor({ timeout: 20000 });
  const states = await page.evaluate(() => window.seenStates);
  const log = await page.locator('.event-log li').allTextContents();
  process.stdout.write(JSON.stringify({ before, states, log, phoneOverflow: overflow, problems }));
} finally {
  await browser.close();
}
