// Drives headless Chromium through the things page while every thing on it changes: THINGS things
// ("v01" ... with the property "v"), all in view, each written PER_SECOND times a second for
// WRITES writes from the moment their rows show. Counts, per thing, the written values that its
// cell showed; the page must show them from its first moment, not only once it has settled.
// Usage: node values.cjs <base-url> <email> <password>
// PLAYWRIGHT_CORE names the installed playwright-core package; CHROMIUM the browser binary.
"use strict";

const { chromium } = require(process.env.PLAYWRIGHT_CORE || "playwright-core");

const [base, email, password] = process.argv.slice(2);
const WAIT_MS = 30000;
const THINGS = 24;
const WRITES = 40;
const PER_SECOND = 4;
const names = Array.from({ length: THINGS }, (_, i) => "v" + String(i + 1).padStart(2, "0"));

const { write, importThings } = require("./things_api.cjs").things(base, email, password, WAIT_MS);

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
  const report = { ok: false };
  try {
    await importThings(names);
    // Tall enough for every row to be in view.
    const page = await browser.newPage({ viewport: { width: 800, height: 2000 } });
    page.on("pageerror", (err) => { report.pageError = err.message; });
    // When each thing's WebSocket was asked for and when its handshake was answered, in ms after
    // the rows showed: for the report, not the verdict.
    let rowsShown = 0;
    report.sockets = [];
    page.on("websocket", (ws) => {
      const entry = { url: new URL(ws.url()).pathname, asked: Date.now() };
      report.sockets.push(entry);
      ws.once("framereceived", () => { entry.first = Date.now(); });
    });
    // Every text a value cell shows, in order, per thing, from the moment the rows exist.
    await page.addInitScript(() => {
      window.seen = {};
      const record = () => {
        for (const td of document.querySelectorAll("tr[data-property] td.value")) {
          const thing = td.parentElement.dataset.thing;
          const list = window.seen[thing] || (window.seen[thing] = []);
          if (list[list.length - 1] !== td.textContent) list.push(td.textContent);
        }
      };
      new MutationObserver(record).observe(document, { subtree: true, childList: true,
        characterData: true });
    });
    await page.goto(base + "/");
    await page.fill("#email", email);
    await page.fill("#password", password);
    await page.click("#login-form button[type=submit]");
    await page.locator(`tr[data-thing="${names[THINGS - 1]}"]`)
      .waitFor({ state: "visible", timeout: WAIT_MS });

    // From the moment the rows show: every thing written PER_SECOND times a second.
    const started = Date.now();
    rowsShown = started;
    for (let i = 0; i < WRITES; i++) {
      const due = started + (i * 1000) / PER_SECOND;
      if (due > Date.now()) await new Promise((resolve) => setTimeout(resolve, due - Date.now()));
      await Promise.all(names.map((name) => write(name, "v", 1000 + i)));
    }
    // Every cell ends with the last value (the page keeps up); then count what each showed.
    const last = String(1000 + WRITES - 1);
    for (const name of names) {
      await page.locator(`tr[data-thing="${name}"] td.value`)
        .filter({ hasText: new RegExp("^" + last + "$") }).waitFor({ timeout: WAIT_MS });
    }
    const seen = await page.evaluate(() => window.seen);
    report.shown = {};
    for (const name of names) {
      const texts = new Set(seen[name] || []);
      report.shown[name] = Array.from({ length: WRITES }, (_, i) => String(1000 + i))
        .filter((v) => texts.has(v)).length;
    }
    report.written = THINGS * WRITES;
    for (const e of report.sockets) {
      e.asked -= rowsShown;
      if (e.first) e.first -= rowsShown;
    }
    report.ok = true;
  } catch (err) {
    report.error = String(err && err.stack ? err.stack : err);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(report));
  process.exit(report.ok ? 0 : 1);
}

main();
