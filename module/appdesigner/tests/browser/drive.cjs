// Drives headless Chromium through the app designer and prints one JSON report line.
// Usage: node drive.cjs <base-url> <email> <password> <artifact-dir> <fixture-dir> <scenario>
// The fixture dir holds 30x60.png and 1000x500.jpg.
// Scenarios:
//   app       log in (a wrong password first), the new-app form without templates, the
//             widths of the pages at 390 px; make app "uiApp" with the image used and valid,
//             release it, show the QR code and download the bundle (both saved in the artifact
//             dir as qr.png and bundle.tar.gz), check the preview; a sample image; a dev
//             release, a release from it and its deletion; replace and delete the image; a
//             release of an invalid app
//             ("badApp"); an app whose title is markup; reload and a deep link after login.
//   session   log in; the access token is renewed when it nears its end and after a 401; a
//             failed renewal returns to the login.
//   template  log in, make template "uiTpl" from the existing app "tplSource" (one used image);
//             export it, import the file as "uiTpl2", retitle "uiTpl", delete "uiTpl2"; make
//             app "fromTpl" from "uiTpl" and check its media list and preview.
// The report lists every request the pages made, console errors and a screenshot in the
// artifact dir (designer-<scenario>.png).
// PLAYWRIGHT_CORE names the installed playwright-core package; CHROMIUM the browser binary.
"use strict";

const fs = require("fs");
const path = require("path");
const { chromium } = require(process.env.PLAYWRIGHT_CORE || "playwright-core");

const [base, email, password, artifacts, fixtures, scenario] = process.argv.slice(2);
const WAIT_MS = 20000;
const MARKUP_TITLE = '<img src=x onerror="window.__x=1">';
const MODEL = '{"pages":[{"title":"Start","image":"logo"}]}';

async function login(page, report, pass) {
  await page.locator("#login-view").waitFor({ state: "visible", timeout: WAIT_MS });
  await page.fill("#email", email);
  await page.fill("#password", pass);
  await page.click("#login-form button[type=submit]");
}

function text(page, selector) {
  return page.locator(selector).textContent({ timeout: WAIT_MS });
}

async function waitText(locator, wanted) {
  await locator.filter({ hasText: wanted }).first().waitFor({ timeout: WAIT_MS });
}

async function token(page) {
  return page.evaluate(() => sessionStorage.getItem("veyra.designer.session"));
}

// Waits for an <img> to have loaded and answers its natural width.
async function naturalWidth(locator) {
  await locator.waitFor({ state: "attached", timeout: WAIT_MS });
  const width = locator.evaluate((img) => (img.complete && img.naturalWidth > 0
    ? img.naturalWidth
    : new Promise((resolve, reject) => {
      img.addEventListener("load", () => resolve(img.naturalWidth));
      img.addEventListener("error", () => reject(new Error("image failed: " + img.src)));
    })));
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error("image not loaded in time")), WAIT_MS);
  });
  try {
    return await Promise.race([width, late]);
  } finally {
    clearTimeout(timer);
  }
}

// How many pixels the page is wider than a window 390 px wide.
async function narrowOverflow(page) {
  const size = page.viewportSize();
  await page.setViewportSize({ width: 390, height: size.height });
  const over = await page.evaluate(() => document.documentElement.scrollWidth -
    document.documentElement.clientWidth);
  await page.setViewportSize(size);
  return over;
}

async function createApp(page, name, title) {
  await page.fill("#create-name", name);
  await page.fill("#create-title", title);
  await page.fill("#create-model", MODEL);
  await page.click("#create-form button[type=submit]");
  await waitText(page.locator("#app-name"), name);
}

async function home(page) {
  await page.click("#home");
  await page.locator("#apps-view").waitFor({ state: "visible", timeout: WAIT_MS });
}

// The preview frame's model text and the natural widths of its images.
async function preview(page, images) {
  const frame = page.frameLocator("#preview");
  await frame.locator("#model").filter({ hasText: '"title": "Start"' }).waitFor({ timeout: WAIT_MS });
  const widths = [];
  for (let i = 0; i < images; i++) widths.push(await naturalWidth(frame.locator("#images img").nth(i)));
  return { model: JSON.parse(await frame.locator("#model").textContent()), widths };
}

async function appScenario(page, report) {
  const step = (s) => report.steps.push(s);
  await page.goto(base + "/designer/");
  await login(page, report, "wrong-password");
  await waitText(page.locator("#login-error"), /\S/);
  step("refused: " + (await text(page, "#login-error")));
  report.tokenAfterRefusal = await token(page);

  step("login view, overflow at 390 px " + (await narrowOverflow(page)));
  await login(page, report, password);
  await page.locator("#apps-view").waitFor({ state: "visible", timeout: WAIT_MS });
  step("apps view, overflow at 390 px " + (await narrowOverflow(page)));
  // The form shows the template choice or the model, never both; without templates it says so.
  const visible = async () => "template " + (await page.isVisible("#create-template")) +
    ", model " + (await page.isVisible("#create-model"));
  step("empty: " + (await visible()));
  await page.selectOption("#create-type", "FromTemplate");
  step("from a template: " + (await visible()));
  await page.fill("#create-name", "tplApp");
  await page.click("#create-form button[type=submit]");
  step("no templates: " + (await text(page, "#create-error")));
  await page.selectOption("#create-type", "Empty");
  await page.fill("#create-name", "x");
  await page.click("#create-form button[type=submit]");
  step("name check: " + (await text(page, "#create-error")));
  await createApp(page, "uiApp", "UI app");
  step("opened " + new URL(page.url()).pathname + ", overflow at 390 px " +
    (await narrowOverflow(page)));

  await page.fill("#media-title", "Logo");
  await page.setInputFiles("#media-file", path.join(fixtures, "30x60.png"));
  await page.click("#media-form button[type=submit]");
  const row = page.locator("#media tbody tr").first();
  await row.waitFor({ timeout: WAIT_MS });
  report.resource = await row.getAttribute("data-resource");
  step("thumbnail " + (await naturalWidth(row.locator("img.thumb"))));
  await row.locator("input.used").check();
  await page.check("#model-valid");
  await page.click("#model-save");
  await waitText(page.locator("#model-status"), "Saved.");
  const shown = await preview(page, 1);
  step("preview " + shown.model.pages[0].image + " " + shown.widths.join(","));

  await page.selectOption("#release-type", "Release");
  await page.fill("#release-name", "first");
  await page.click("#release-form button[type=submit]");
  await waitText(page.locator("#release-status"), /version/);
  step(await text(page, "#release-status"));
  const release = page.locator('#releases tr[data-version="1"]');
  await release.locator("button.qr").click();
  step("qr " + (await naturalWidth(page.locator("#qr-img"))));
  const qr = await page.locator("#qr-img").evaluate(async (img) => {
    const bytes = new Uint8Array(await (await fetch(img.src)).arrayBuffer());
    return Array.from(bytes);
  });
  fs.writeFileSync(path.join(artifacts, "qr.png"), Buffer.from(qr));
  const [download] = await Promise.all([
    page.waitForEvent("download", { timeout: WAIT_MS }),
    release.locator("a.bundle").click(),
  ]);
  await download.saveAs(path.join(artifacts, "bundle.tar.gz"));
  step("bundle " + download.suggestedFilename());

  step("no sample: placeholder " + (await page.isVisible("#sample-empty")) + ", error '" +
    (await text(page, "#sample-error")) + "'");
  await page.setInputFiles("#sample-file", path.join(fixtures, "1000x500.jpg"));
  await page.click("#sample-form button[type=submit]");
  step("sample " + (await naturalWidth(page.locator("#sample-img"))));
  for (const kind of ["Dev", "ReleaseFromDev"]) {
    await page.selectOption("#release-type", kind);
    await page.click("#release-form button[type=submit]");
    await waitText(page.locator("#release-status"), kind === "Dev" ? "dev" : "version 2");
    step(await text(page, "#release-status"));
  }
  await page.locator('#releases tr[data-version="2"]').waitFor({ timeout: WAIT_MS });
  await page.click('#releases tr[data-version="2"] button.delete');
  await page.locator('#releases tr[data-version="2"]').waitFor({ state: "detached", timeout: WAIT_MS });
  step("releases " + (await page.locator("#releases tbody tr").evaluateAll(
    (rows) => rows.map((r) => r.dataset.version).join(","))));

  await row.locator("input.replace-file").setInputFiles(path.join(fixtures, "1000x500.jpg"));
  await row.locator("button.replace").click();
  await waitText(page.locator("#media tbody tr td"), "image/jpeg");
  step("replaced " + (await page.locator("#media tbody tr").first().locator("td").allTextContents())
    .slice(1, 5).join(" "));
  await page.locator("#media tbody tr button.delete").click();
  await page.locator("#no-media").waitFor({ state: "visible", timeout: WAIT_MS });
  await page.locator("#model-valid:not(:checked)").waitFor({ state: "attached", timeout: WAIT_MS });
  step("deleted; valid " + (await page.isChecked("#model-valid")));

  await home(page);
  await createApp(page, "badApp", "Bad app");
  await page.click("#model-save");
  await waitText(page.locator("#model-status"), "Saved.");
  await page.click("#release-form button[type=submit]");
  await waitText(page.locator("#release-error"), /\S/);
  step("invalid: " + (await text(page, "#release-error")));

  await home(page);
  await createApp(page, "markupApp", MARKUP_TITLE);
  step("title " + (await text(page, "#app-title")));
  await home(page);
  step("listed " + (await text(page, '#apps tr[data-app="markupApp"] td.title')));
  report.markupRan = await page.evaluate(() => window.__x !== undefined ||
    document.querySelector('img[src="x"]') !== null);

  await page.goto(base + "/designer/apps/uiApp");
  await waitText(page.locator("#app-name"), "uiApp");
  await page.reload();
  await waitText(page.locator("#app-name"), "uiApp");
  step("reloaded " + (await text(page, "#app-name")));
  await page.click("#logout");
  await page.locator("#login-view").waitFor({ state: "visible", timeout: WAIT_MS });
  report.tokenAfterLogout = await token(page);
  await page.goto(base + "/designer/apps/badApp");
  await login(page, report, password);
  await waitText(page.locator("#app-name"), "badApp");
  step("deep link " + (await text(page, "#app-name")));
}

async function sessionScenario(page, report) {
  const step = (s) => report.steps.push(s);
  const change = (fields) => page.evaluate((f) => {
    const s = JSON.parse(sessionStorage.getItem("veyra.designer.session"));
    sessionStorage.setItem("veyra.designer.session", JSON.stringify(Object.assign(s, f)));
  }, fields);
  await page.goto(base + "/designer/");
  await login(page, report, password);
  await page.locator("#apps-view").waitFor({ state: "visible", timeout: WAIT_MS });

  // A token near its end is renewed at once when the page loads.
  await change({ expires_at: Date.now() + 1000 });
  const [renewal] = await Promise.all([
    page.waitForResponse((res) => res.url().endsWith("/api/v4/auth/refresh"), { timeout: WAIT_MS }),
    page.reload(),
  ]);
  step("renewed " + renewal.status());

  // A refused token is renewed once and the call made again.
  await change({ access_token: "not-a-token" });
  await page.click("#home");
  await page.locator("#apps-view").waitFor({ state: "visible", timeout: WAIT_MS });
  await page.waitForFunction(() => JSON.parse(sessionStorage.getItem("veyra.designer.session"))
    .access_token !== "not-a-token", null, { timeout: WAIT_MS });
  step("apps error '" + (await text(page, "#apps-error")) + "'");

  // When renewal fails too, the login returns and the tokens are gone.
  await change({ access_token: "not-a-token", refresh_token: "not-a-token-either" });
  await page.click("#home");
  await page.locator("#login-view").waitFor({ state: "visible", timeout: WAIT_MS });
  step("ended: " + (await text(page, "#login-error")));
  report.tokenAfterEnd = await token(page);
}

async function templateScenario(page, report) {
  const step = (s) => report.steps.push(s);
  await page.goto(base + "/designer/apps/tplSource");
  await login(page, report, password);
  await waitText(page.locator("#app-name"), "tplSource");
  await page.fill("#template-name", "uiTpl");
  await page.fill("#template-title", "UI template");
  await page.click("#template-form button[type=submit]");
  await waitText(page.locator("#template-status"), /uiTpl/);
  step(await text(page, "#template-status"));

  await home(page);
  const tpl = page.locator('#templates tr[data-template="uiTpl"]');
  await tpl.waitFor({ timeout: WAIT_MS });
  const [download] = await Promise.all([
    page.waitForEvent("download", { timeout: WAIT_MS }),
    tpl.locator("button.export").click(),
  ]);
  const exported = path.join(artifacts, download.suggestedFilename());
  await download.saveAs(exported);
  step("exported " + download.suggestedFilename());
  await page.setInputFiles("#import-file", exported);
  await page.fill("#import-name", "uiTpl2");
  await page.click("#import-form button[type=submit]");
  const copy = page.locator('#templates tr[data-template="uiTpl2"]');
  await copy.waitFor({ timeout: WAIT_MS });
  step("imported " + (await copy.locator("input.title").inputValue()));
  await tpl.locator("input.title").fill("Renamed");
  const [put] = await Promise.all([
    page.waitForResponse((res) => res.request().method() === "PUT" &&
      res.url().endsWith("/templates/uiTpl"), { timeout: WAIT_MS }),
    tpl.locator("button.rename").click(),
  ]);
  await page.reload();
  await tpl.waitFor({ timeout: WAIT_MS });
  step("retitled " + put.status() + " " + (await tpl.locator("input.title").inputValue()));
  await copy.locator("button.delete").click();
  await copy.waitFor({ state: "detached", timeout: WAIT_MS });
  step("deleted uiTpl2");
  await page.fill("#create-name", "fromTpl");
  await page.selectOption("#create-type", "FromTemplate");
  await page.selectOption("#create-template", "uiTpl");
  await page.click("#create-form button[type=submit]");
  await waitText(page.locator("#app-name"), "fromTpl");
  const row = page.locator("#media tbody tr").first();
  await row.waitFor({ timeout: WAIT_MS });
  step("media " + (await row.locator("td.title").textContent()) + " " +
    (await naturalWidth(row.locator("img.thumb"))) + " used " +
    (await row.locator("input.used").isChecked()));
  const shown = await preview(page, 1);
  step("preview " + shown.model.pages[0].image + " " + shown.widths.join(","));
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update",
      "--disable-sync"],
  });
  const report = { requests: [], console: [], steps: [] };
  let page;
  try {
    const context = await browser.newContext({ acceptDownloads: true });
    context.on("request", (req) => report.requests.push(req.url()));
    page = await context.newPage();
    page.on("console", (msg) => {
      if (msg.type() === "error") report.console.push(msg.text());
    });
    page.on("pageerror", (err) => report.console.push("page error: " + err.message));
    if (scenario === "app") await appScenario(page, report);
    else if (scenario === "session") await sessionScenario(page, report);
    else if (scenario === "template") await templateScenario(page, report);
    else throw new Error("unknown scenario " + scenario);
    report.ok = true;
  } catch (err) {
    report.ok = false;
    report.error = String(err && err.stack ? err.stack : err);
  } finally {
    if (page) {
      await page.screenshot({ path: path.join(artifacts, "designer-" + scenario + ".png"), fullPage: true })
        .catch(() => {});
    }
    await browser.close();
  }
  console.log(JSON.stringify(report));
  process.exit(report.ok ? 0 : 1);
}

main();
