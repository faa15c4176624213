// Drives headless Chromium through the browser front end: log in, see a thing's current value,
// then change that value over REST and watch the page follow.
// Usage: node drive.cjs <base-url> <email> <password> <thing> <property> <value> <next-value>
// The thing and its property exist and hold <value>; this script writes <next-value>.
// PLAYWRIGHT_CORE names the installed playwright-core package; CHROMIUM the browser binary.
"use strict";

const { chromium } = require(process.env.PLAYWRIGHT_CORE || "playwright-core");

const [base, email, password, thing, property, value, nextValue] = process.argv.slice(2);
// The page refreshes every few seconds; a value that has not shown within this bound never will.
const WAIT_MS = 20000;

// Matches a cell whose whole text is `text`: "21.5" must not pass for "21.55".
function exactly(text) {
  return new RegExp("^" + text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
}

// Writes a property value the way any REST client does, with an access token of its own.
async function writeValue(number) {
  const login = await fetch(base + "/api/v4/auth/login", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
    signal: AbortSignal.timeout(WAIT_MS),
  });
  if (!login.ok) throw new Error("REST login: " + login.status + " " + (await login.text()));
  const { access_token: token } = await login.json();
  const path = "/api/v4/things/" + encodeURIComponent(thing) + "/properties/" +
      encodeURIComponent(property);
  const res = await fetch(base + path, {
    method: "PUT",
    headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
    body: JSON.stringify({ [property]: number }),
    signal: AbortSignal.timeout(WAIT_MS),
  });
  if (res.status !== 202) throw new Error("PUT " + path + ": " + res.status + " " + (await res.text()));
}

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
    const row = page.locator(`tr[data-thing="${thing}"][data-property="${property}"]`);
    const cell = row.locator("td.value");
    await cell.filter({ hasText: exactly(value) }).waitFor({ timeout: WAIT_MS });
    report.steps.push(`${await row.locator("td.thing").textContent()} ` +
        `${await row.locator("td.property").textContent()} ${await cell.textContent()}`);

    await writeValue(Number(nextValue));
    await cell.filter({ hasText: exactly(nextValue) }).waitFor({ timeout: WAIT_MS });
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
