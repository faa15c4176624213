// Drives headless Chromium, 390 px wide, through the browser front end: log in, see the way to a
// first thing, then watch values that change over REST, and read the documentation pages.
// Usage: node drive.cjs <base-url> <email> <password>
// The tenant has no things at the start; this script makes them: "lamp" (title "Lamp", property
// "temperature") and, from a CSV file, "t01" to "t59" with the property "v".
// PLAYWRIGHT_CORE names the installed playwright-core package; CHROMIUM the browser binary.
"use strict";

const { chromium } = require(process.env.PLAYWRIGHT_CORE || "playwright-core");

const [base, email, password] = process.argv.slice(2);
// The page refreshes its list every few seconds; a row that has not shown within this bound never
// will.
const WAIT_MS = 20000;
const WIDTH = 390;
const OTHERS = 59;
// Values written this many times a second must each show on the page.
const WRITES = 20;
const PER_SECOND = 4;

// Matches a cell whose whole text is `text`: "21.5" must not pass for "21.55".
function exactly(text) {
  return new RegExp("^" + String(text).replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
}

// The REST calls of any client, with an access token of its own.
const { rest, write, importThings } =
  require("./things_api.cjs").things(base, email, password, WAIT_MS);

async function makeThings() {
  await rest("POST", "", { name: "lamp", "@type": "virtual.virtual", title: "Lamp" }, 201);
  await rest("POST", "/lamp/properties", { name: "temperature", type: "float64" }, 201);
  await importThings(Array.from({ length: OTHERS },
    (_, i) => "t" + String(i + 1).padStart(2, "0")));
}

// How many pixels the page is wider than the window.
function overflow(page) {
  return page.evaluate(() => document.documentElement.scrollWidth -
    document.documentElement.clientWidth);
}

function cellOf(page, thing, property) {
  return page.locator(`tr[data-thing="${thing}"][data-property="${property}"] td.value`);
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
  const report = { requests: [], steps: [], failed: [], sockets: {} };
  const step = (s) => report.steps.push(s);
  try {
    const page = await browser.newPage({ viewport: { width: WIDTH, height: 640 } });
    const requests = [];
    page.on("request", (req) => {
      report.requests.push(req.url());
      requests.push(new URL(req.url()).pathname);
    });
    page.on("response", (res) => {
      if (res.status() >= 400) report.failed.push(res.status() + " " + new URL(res.url()).pathname);
    });
    page.on("pageerror", (err) => step("page error: " + err.message));
    let open = 0;
    page.on("websocket", (ws) => {
      open++;
      ws.on("close", () => open--);
    });
    // The most WebSockets the page had connecting at once: from the moment it asks for one until
    // it opens, fails or is closed by the page.
    await page.addInitScript(() => {
      window.connectingAtMost = 0;
      let connecting = 0;
      window.WebSocket = class extends window.WebSocket {
        constructor(...args) {
          super(...args);
          connecting++;
          window.connectingAtMost = Math.max(window.connectingAtMost, connecting);
          let done = false;
          this.settle = () => {
            if (!done) connecting--;
            done = true;
          };
          this.addEventListener("open", this.settle);
          this.addEventListener("close", this.settle);
        }

        close(...args) {
          this.settle();
          return super.close(...args);
        }
      };
    });

    await page.goto(base + "/");
    await page.locator("#login-view").waitFor({ state: "visible", timeout: WAIT_MS });
    step("login form, overflow " + (await overflow(page)));
    await page.fill("#email", "nobody@example.com");
    await page.fill("#password", "wrong-password");
    await page.click("#login-form button[type=submit]");
    await page.locator("#login-error", { hasText: "login credentials wrong" })
        .waitFor({ timeout: WAIT_MS });
    step("refused: " + (await page.textContent("#login-error")));

    // The first login: no things yet, and the page shows the way to them.
    await page.fill("#email", email);
    await page.fill("#password", password);
    await page.click("#login-form button[type=submit]");
    const hint = page.locator("#no-things");
    await hint.waitFor({ state: "visible", timeout: WAIT_MS });
    const links = (l) => l.evaluateAll((as) => as.map((a) => a.getAttribute("href")).join(" "));
    step("no things: " + (await hint.locator("pre").textContent()).split(" -H")[0] + "; " +
        (await links(hint.locator("a"))) + "; header " + (await links(page.locator("header nav a"))) +
        "; overflow " + (await overflow(page)));

    await makeThings();
    await write("lamp", "temperature", 21.5);
    const cell = cellOf(page, "lamp", "temperature");
    await cell.filter({ hasText: exactly(21.5) }).waitFor({ timeout: WAIT_MS });
    const row = page.locator('tr[data-thing="lamp"]');
    step(`${await row.locator("td.thing").textContent()} ` +
        `${await row.locator("td.property").textContent()} ${await cell.textContent()}` +
        `; overflow ${await overflow(page)}`);
    // The whole list is on the page before the count starts.
    const lastName = "t" + OTHERS;
    await page.locator(`tr[data-thing="${lastName}"]`).waitFor({ state: "attached", timeout: WAIT_MS });

    // Every value written at PER_SECOND a second shows, and meanwhile the page asks only for
    // the list.
    await page.evaluate(() => {
      window.seen = [];
      const record = () => {
        const td = document.querySelector('tr[data-thing="lamp"] td.value');
        const t = td && td.textContent;
        if (t && window.seen[window.seen.length - 1] !== t) window.seen.push(t);
      };
      new MutationObserver(record).observe(document.getElementById("things"),
        { subtree: true, childList: true, characterData: true });
    });
    const mark = requests.length;
    const values = Array.from({ length: WRITES }, (_, i) => 100 + i);
    const started = Date.now();
    for (const [i, v] of values.entries()) {
      const due = started + (i * 1000) / PER_SECOND;
      if (due > Date.now()) await new Promise((resolve) => setTimeout(resolve, due - Date.now()));
      await write("lamp", "temperature", v);
    }
    await cell.filter({ hasText: exactly(values[WRITES - 1]) }).waitFor({ timeout: WAIT_MS });
    report.sockets.top = open;
    const seen = await page.evaluate(() => window.seen);
    step("seen " + values.filter((v) => seen.includes(String(v))).length + " of " + WRITES);
    // The count covers two refreshes of the list at least.
    const since = () => requests.slice(mark).filter((p) => p.startsWith("/api/"));
    const bound = Date.now() + WAIT_MS;
    while (since().filter((p) => p === "/api/v4/things").length < 2 && Date.now() < bound) {
      await page.waitForRequest((req) => new URL(req.url()).pathname === "/api/v4/things",
        { timeout: WAIT_MS });
    }
    report.during = { list: 0, other: [] };
    for (const p of since()) {
      if (p === "/api/v4/things") report.during.list++;
      else report.during.other.push(p);
    }

    // A thing scrolled into view gets its current value, then its live ones.
    await write(lastName, "v", 7);
    const last = cellOf(page, lastName, "v");
    await last.scrollIntoViewIfNeeded({ timeout: WAIT_MS });
    await last.filter({ hasText: exactly(7) }).waitFor({ timeout: WAIT_MS });
    await write(lastName, "v", 8);
    await last.filter({ hasText: exactly(8) }).waitFor({ timeout: WAIT_MS });
    step(lastName + " 7 then 8");
    report.sockets.bottom = open;
    report.sockets.connectingAtMost = await page.evaluate(() => window.connectingAtMost);
    await page.locator("#version", { hasText: "API v4" }).waitFor({ timeout: WAIT_MS });
    step("footer " + (await page.textContent("#version")));

    for (const path of ["/docs/", "/docs/rest/v4/"]) {
      await page.goto(base + path, { waitUntil: "networkidle" });
      step(path + " overflow " + (await overflow(page)));
    }
    report.ok = true;
  } catch (err) {
    report.ok = false;
    report.error = String(err && err.stack ? err.stack : err);
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(report));
  process.exit(report.ok ? 0 : 1);
}

main();
