// The dialer page in a real browser (the system's Chromium through playwright-core, headless):
// dials the profile from the page, waits until its state reads "Connected" (a screenshot then,
// and "-phone.png" at a phone's width), hangs it up and waits for the hang-up's state. Writes
// every state the profile's row showed, in order, and the page's log of state changes, to its
// standard output as one JSON object. Then changes the rules of dial on demand in the page's
// form (the profile as primary, a local site, a longer idle time) and writes the words the page
// gave them.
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

  // The rules, from the keyboard's point of view: each control by its label.
  const rules = page.getByRole('form', { name: 'Dial on demand rules' });
  const rulesBefore = await rules.locator('.rules-words').textContent();
  // A bad number gets the page's words, and nothing is sent.
  await rules.getByLabel(`Idle seconds before ${profile} is hung up`).fill('-5');
  await rules.getByRole('button', { name: 'Save the rules' }).click();
  const badWords = await page.locator('.notice-error').last().textContent();
  await rules.getByLabel('Dial on demand', { exact: true }).check();
  await rules.getByLabel('Primary profile').selectOption(profile);
  await rules.getByLabel('Local sites').fill('intranet.example\nprinter');
  await rules.getByLabel(`Idle seconds before ${profile} is hung up`).fill('600');
  await rules.getByRole('button', { name: 'Save the rules' }).click();
  await page.getByText('The dial on demand rules are changed.').waitFor();
  const rulesSaved = await page.getByRole('form', { name: 'Dial on demand rules' }).locator('.rules-words').textContent();
  process.stdout.write(JSON.stringify({ before, states, log, rulesBefore, rulesSaved, badWords, phoneOverflow: overflow, problems }));
} finally {
  await browser.close();
}
