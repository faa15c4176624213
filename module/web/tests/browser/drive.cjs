// Drives headless Chromium through the browser front end: log in, then watch a thing's value
// change. Usage: node drive.cjs <base-url> <email> <password>
// PLAYWRIGHT_CORE names the installed playwright-core package; CHROMIUM the browser binary.
"use strict";

const { chromium } = require(process.env.PLAYWRIGHT_CORE || "playwright-core");

const [base, email, password] = process.argv.slice(2);
const WAIT_MS = 20000;

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
  const report = { requests: [], steps: [] };
  try {
    const page = await browser.newPage();
    page.on("request", (req) => report.requests.push(req.url()));
    page.on("pageerror", (err) => report.steps.push("page error: " + err.message));

    // The things service answers for one thing whose value the test changes; everything else
    // (the page, login, the information endpoint, the navigation bar) is the real server.
    let value = 21.5;
    await page.route(/\/api\/v4\/things$/, (route) =>
      route.fulfill({
        json: [{ id: 7, name: "lamp", title: "Lamp", properties: { temperature: {} } }],
      }));
    await page.route(/\/api\/v4\/things\/7\/properties$/, (route) =>
      route.fulfill({ json: { temperature: value } }));

    await page.goto(base + "/");
    await page.locator("#login-view").waitFor({ state: "visible", timeout: WAIT_MS });
    report.steps.push("login form");
    await page.fill("#email", "nobody@example.com");
    await page.fill("#password", "wrong-password");
    await page.click("#login-form button[type=submit]");
    await page.locator("#login-error", { hasText: "login credentials wrong" })
        .waitFor({ timeout: WAIT_MS });
    report.steps.push("refused: " + (await page.textContent("#login-error")));

    await page.fill("#email", email);
    await page.fill("#password", password);
    await page.click("#login-form button[type=submit]");
    const cell = page.locator('tr[data-thing="lamp"][data-property="temperature"] td.value');
    await cell.filter({ hasText: "21.5" }).waitFor({ timeout: WAIT_MS });
    report.steps.push("value " + (await cell.textContent()));

    value = 22;
    await cell.filter({ hasText: /^22$/ }).waitFor({ timeout: WAIT_MS });
    report.steps.push("value " + (await cell.textContent()));
    await page.locator("#version", { hasText: "API v4" }).waitFor({ timeout: WAIT_MS });
    report.steps.push("footer " + (await page.textContent("#version")));
    report.ok = true;
  } catch (err) {
    report.ok = false;
    report.error = String(err && err.message ? err.message : err);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(report));
  process.exit(report.ok ? 0 : 1);
}

main();
