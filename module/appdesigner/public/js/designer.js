// The designer's screens: login, the app list with templates, and one app with its model, media,
// sample image, releases and preview. Texts from the server are always inserted as text.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const NAME = /^[a-zA-Z][A-Za-z0-9_-]{2,50}$/;
  const NAME_HINT = "A name starts with a letter, followed by 2 to 50 letters, digits, \"_\" or \"-\".";
  const APP_PATH = /^\/designer\/apps\/([^/]+)\/?$/;

  // The app on screen: its descriptor, model, resources and the object URLs of their images.
  let current = null;
  const urls = [];

  function el(tag, props = {}, children = []) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === "text") node.textContent = v;
      else if (k === "data") Object.assign(node.dataset, v);
      else node[k] = v;
    }
    node.append(...children);
    return node;
  }

  function button(label, cls, onClick) {
    const b = el("button", { type: "button", className: cls, text: label });
    b.addEventListener("click", onClick);
    return b;
  }

  function say(id, text) {
    $(id).textContent = text || "";
  }

  // Runs `action`; its failure is shown in `errorId`, next to the control that started it.
  async function attempt(errorId, action) {
    say(errorId, "");
    const signedIn = Api.signedIn();
    try {
      return await action();
    } catch (err) {
      // A session that ended meanwhile is told on the login screen.
      if (!signedIn || Api.signedIn()) say(errorId, err.message);
      return undefined;
    }
  }

  function objectUrl(blob) {
    const url = URL.createObjectURL(blob);
    urls.push(url);
    return url;
  }

  function forgetUrls() {
    for (const url of urls.splice(0)) URL.revokeObjectURL(url);
  }

  async function imageUrl(path) {
    const res = await Api.call("GET", path);
    return res.status === 204 ? null : objectUrl(await res.blob());
  }

  async function download(path, filename) {
    const blob = await (await Api.call("GET", path)).blob();
    const url = URL.createObjectURL(blob);
    const a = el("a", { href: url, download: filename });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  function checkName(name) {
    if (!NAME.test(name)) throw new Api.ApiError(NAME_HINT, 0);
  }

  function show(view) {
    for (const v of ["login", "apps", "app"]) $(v + "-view").hidden = v !== view;
    $("logout").hidden = view === "login";
    say("user", view === "login" ? "" : Api.user());
  }

  // ---- navigation ----

  function go(path) {
    if (location.pathname !== path) history.pushState(null, "", path);
    route();
  }

  function route() {
    if (!Api.signedIn()) {
      show("login");
      return;
    }
    const m = APP_PATH.exec(location.pathname);
    if (m) openApp(decodeURIComponent(m[1]));
    else openList();
  }

  function appPath(name) {
    return "/apps/" + encodeURIComponent(name);
  }

  // ---- login ----

  async function login(event) {
    event.preventDefault();
    await attempt("login-error", async () => {
      await Api.login($("email").value, $("password").value);
      $("password").value = "";
      route();
    });
  }

  function sessionEnded() {
    forgetUrls();
    current = null;
    show("login");
    say("login-error", "Your session has ended. Please log in again.");
  }

  // ---- app list and templates ----

  async function openList() {
    forgetUrls();
    current = null;
    show("apps");
    document.title = "App designer";
    await Promise.all([loadApps(), loadTemplates()]);
  }

  async function loadApps() {
    await attempt("apps-error", async () => {
      const apps = await Api.json("GET", "/apps");
      apps.sort((a, b) => a.name.localeCompare(b.name));
      const rows = apps.map((app) => {
        const link = el("a", { href: "/designer/apps/" + encodeURIComponent(app.name), text: app.name });
        link.addEventListener("click", (e) => {
          e.preventDefault();
          go(link.pathname);
        });
        return el("tr", { data: { app: app.name } }, [
          el("td", {}, [link]),
          el("td", { className: "title", text: app.title }),
          el("td", { text: app.description }),
          el("td", { text: String(app.version || "") }),
        ]);
      });
      $("apps").tBodies[0].replaceChildren(...rows);
      $("no-apps").hidden = apps.length !== 0;
    });
  }

  async function loadTemplates() {
    await attempt("templates-error", async () => {
      const templates = await Api.json("GET", "/templates");
      templates.sort((a, b) => a.name.localeCompare(b.name));
      $("templates").tBodies[0].replaceChildren(...templates.map(templateRow));
      $("no-templates").hidden = templates.length !== 0;
      $("create-template").replaceChildren(
        ...templates.map((t) => el("option", { value: t.name, text: t.title ? t.name + " – " + t.title : t.name })));
    });
  }

  function templateRow(t) {
    const path = "/templates/" + encodeURIComponent(t.name);
    const title = el("input", { className: "title", value: t.title || "", ariaLabel: "Title" });
    const error = el("span", { className: "error", role: "alert" });
    const fail = (err) => {
      error.textContent = err.message;
    };
    const actions = el("td", { className: "actions" }, [
      button("Save title", "rename", async () => {
        error.textContent = "";
        try {
          await Api.json("PUT", path, { json: { title: title.value } });
          await loadTemplates();
        } catch (err) {
          fail(err);
        }
      }),
      button("Export", "export", () => download(path + "/bundle", t.name + ".ovtpl").catch(fail)),
      button("Delete", "delete", async () => {
        error.textContent = "";
        try {
          await Api.call("DELETE", path);
          await loadTemplates();
        } catch (err) {
          fail(err);
        }
      }),
      error,
    ]);
    return el("tr", { data: { template: t.name } }, [
      el("td", { text: t.name }),
      el("td", {}, [title]),
      el("td", { text: t.description }),
      actions,
    ]);
  }

  const NO_TEMPLATES = "There are no templates yet. Make one from an app (\"Save as template\" on " +
    "the app's page) or import one below, or start from an empty model.";

  function creationTypeChanged() {
    const fromTemplate = $("create-type").value === "FromTemplate";
    $("create-template-label").hidden = !fromTemplate;
    $("create-model-label").hidden = fromTemplate;
    say("create-error", fromTemplate && !$("create-template").value ? NO_TEMPLATES : "");
  }

  async function createApp(event) {
    event.preventDefault();
    await attempt("create-error", async () => {
      const name = $("create-name").value.trim();
      checkName(name);
      const form = new FormData();
      form.set("name", name);
      form.set("title", $("create-title").value);
      form.set("description", $("create-description").value);
      form.set("creationType", $("create-type").value);
      if ($("create-type").value === "FromTemplate") {
        if (!$("create-template").value) throw new Api.ApiError(NO_TEMPLATES, 0);
        form.set("templateName", $("create-template").value);
      } else {
        form.set("model", $("create-model").value);
      }
      const app = await Api.json("POST", "/apps", { form });
      $("create-form").reset();
      creationTypeChanged();
      go("/designer" + appPath(app.name));
    });
  }

  async function importTemplate(event) {
    event.preventDefault();
    await attempt("import-error", async () => {
      const name = $("import-name").value.trim();
      if (name) checkName(name);
      const form = new FormData();
      form.set("creationType", "FromFile");
      form.set("name", name);
      form.set("bundle", $("import-file").files[0]);
      await Api.json("POST", "/templates", { form });
      $("import-form").reset();
      await loadTemplates();
    });
  }

  // ---- one app ----

  async function openApp(name) {
    forgetUrls();
    show("app");
    $("app-body").hidden = true;
    for (const id of ["app-title", "app-name", "app-description", "model-status", "release-status",
      "template-status"]) {
      say(id, "");
    }
    for (const id of ["media-form", "sample-form", "release-form", "template-form"]) $(id).reset();
    for (const e of $("app-view").querySelectorAll(".error")) e.textContent = "";
    $("qr").hidden = true;
    const app = await attempt("app-error", () => Api.json("GET", appPath(name)));
    if (!app) return;
    current = { app, path: appPath(app.name), model: null, resources: [], images: {} };
    document.title = app.name + " – App designer";
    say("app-title", app.title || app.name);
    say("app-name", app.name);
    say("app-description", app.description);
    $("app-body").hidden = false;
    await Promise.all([loadModel(), loadMedia(), loadSample(), loadReleases()]);
    sendPreview();
  }

  async function loadModel() {
    await attempt("model-error", async () => {
      const model = await Api.json("GET", current.path + "/model");
      current.model = model;
      $("model-text").value = model.model;
      $("model-valid").checked = model.valid;
      markUsed();
    });
  }

  function usedIds() {
    return current.model ? current.model.usedMediaResources : [];
  }

  function markUsed() {
    const used = new Set(usedIds());
    for (const box of $("media").querySelectorAll("input.used")) box.checked = used.has(box.value);
  }

  async function saveModel() {
    await attempt("model-error", async () => {
      const text = $("model-text").value;
      try {
        JSON.parse(text);
      } catch (err) {
        throw new Api.ApiError("The model is not valid JSON: " + err.message, 0);
      }
      const ticked = [...$("media").querySelectorAll("input.used:checked")].map((b) => b.value);
      current.model = await Api.json("PUT", current.path + "/model", {
        json: { model: text, valid: $("model-valid").checked, isNewAppFromTemplate: false,
          usedMediaResources: ticked },
      });
      markUsed();
      say("model-status", "Saved.");
      sendPreview();
    });
  }

  async function loadMedia() {
    await attempt("media-error", async () => {
      const resources = await Api.json("GET", current.path + "/res");
      current.resources = resources;
      const rows = await Promise.all(resources.map(mediaRow));
      $("media").tBodies[0].replaceChildren(...rows);
      $("no-media").hidden = resources.length !== 0;
      markUsed();
    });
  }

  async function mediaRow(r) {
    const path = current.path + "/res/" + encodeURIComponent(r.id);
    const thumb = el("img", { className: "thumb", alt: r.title || "image " + r.id });
    try {
      thumb.src = await imageUrl(path + "?thumbnail=true");
    } catch (err) {
      thumb.alt = "no thumbnail: " + err.message;
    }
    const error = el("span", { className: "error", role: "alert" });
    const file = el("input", { type: "file", accept: "image/*", className: "replace-file", ariaLabel: "New image" });
    const run = async (action) => {
      error.textContent = "";
      try {
        await action();
        await loadMedia();
        sendPreview();
      } catch (err) {
        error.textContent = err.message;
      }
    };
    return el("tr", { data: { resource: r.id } }, [
      el("td", {}, [thumb]),
      el("td", { className: "title", text: r.title }),
      el("td", { text: r.mimeType }),
      el("td", { text: String(r.size) }),
      el("td", { text: String(r.version) }),
      el("td", {}, [el("input", { type: "checkbox", className: "used", value: r.id, ariaLabel: "used" })]),
      el("td", { className: "actions" }, [
        file,
        button("Replace", "replace", () => run(async () => {
          if (!file.files[0]) throw new Api.ApiError("Choose the new image first.", 0);
          const form = new FormData();
          form.set("title", r.title);
          form.set("media", file.files[0]);
          await Api.json("PUT", path, { form });
        })),
        button("Delete", "delete", () => run(async () => {
          await Api.call("DELETE", path);
          // Deleting a used image may have made the model invalid.
          await loadModel();
        })),
        error,
      ]),
    ]);
  }

  async function uploadMedia(event) {
    event.preventDefault();
    await attempt("media-error", async () => {
      const form = new FormData();
      form.set("title", $("media-title").value);
      form.set("media", $("media-file").files[0]);
      await Api.json("POST", current.path + "/res", { form });
      $("media-form").reset();
      await loadMedia();
    });
  }

  async function loadSample() {
    await attempt("sample-error", async () => {
      const url = await imageUrl(current.path + "/sample");
      $("sample-img").hidden = url === null;
      $("sample-empty").hidden = url !== null;
      if (url) $("sample-img").src = url;
    });
  }

  async function uploadSample(event) {
    event.preventDefault();
    await attempt("sample-error", async () => {
      const form = new FormData();
      form.set("media", $("sample-file").files[0]);
      await Api.call("PUT", current.path + "/sample", { form });
      $("sample-form").reset();
      await loadSample();
    });
  }

  async function deleteSample() {
    await attempt("sample-error", async () => {
      await Api.call("DELETE", current.path + "/sample");
      await loadSample();
    });
  }

  async function loadReleases() {
    await attempt("releases-error", async () => {
      const path = current.path + "/releases";
      const [numbered, devAnswer] = await Promise.all([
        Api.json("GET", path),
        Api.call("GET", path + "/dev"),
      ]);
      const dev = devAnswer.status === 204 ? null : await devAnswer.json();
      numbered.sort((a, b) => b.versionNr - a.versionNr);
      const rows = numbered.map((r) => releaseRow(String(r.versionNr), r));
      if (dev) rows.unshift(releaseRow("dev", dev));
      $("releases").tBodies[0].replaceChildren(...rows);
      $("no-releases").hidden = rows.length !== 0;
    });
  }

  function releaseRow(version, r) {
    const path = current.path + "/releases/" + version;
    const error = el("span", { className: "error", role: "alert" });
    const fail = (err) => {
      error.textContent = err.message;
    };
    const bundle = el("a", { href: "#", className: "bundle", text: "Bundle" });
    bundle.addEventListener("click", (e) => {
      e.preventDefault();
      error.textContent = "";
      download(path + "/bundle", current.app.name + "-" + version + ".tar.gz").catch(fail);
    });
    return el("tr", { data: { version } }, [
      el("td", { className: "version", text: version }),
      el("td", { text: r.versionName }),
      el("td", { text: r.title }),
      el("td", { text: r.description }),
      el("td", { className: "actions" }, [
        button("QR code", "qr", async () => {
          error.textContent = "";
          try {
            $("qr-img").src = await imageUrl(path + "/qr");
            say("qr-caption", "Release " + version + " of " + current.app.name);
            $("qr").hidden = false;
          } catch (err) {
            fail(err);
          }
        }),
        bundle,
        button("Delete", "delete", async () => {
          error.textContent = "";
          try {
            await Api.call("DELETE", path);
            $("qr").hidden = true;
            await loadReleases();
          } catch (err) {
            fail(err);
          }
        }),
        error,
      ]),
    ]);
  }

  async function makeRelease(event) {
    event.preventDefault();
    say("release-status", "");
    await attempt("release-error", async () => {
      const release = await Api.json("POST", current.path + "/releases", {
        json: {
          releaseType: $("release-type").value,
          versionName: $("release-name").value,
          title: $("release-title").value,
          description: $("release-description").value,
        },
      });
      say("release-status", release.versionNr ? "Made version " + release.versionNr + "." :
        "Made the dev release.");
      await loadReleases();
    });
  }

  async function makeTemplate(event) {
    event.preventDefault();
    say("template-status", "");
    await attempt("template-error", async () => {
      const name = $("template-name").value.trim();
      checkName(name);
      const model = await Api.json("GET", current.path + "/model");
      const form = new FormData();
      form.set("creationType", "FromApp");
      form.set("name", name);
      form.set("title", $("template-title").value);
      form.set("description", $("template-description").value);
      form.set("modelSchemaVersion", String(current.app.modelSchemaVersion || 0));
      form.set("appModel", model.model);
      form.set("sourceAppName", current.app.name);
      const t = await Api.json("POST", "/templates", { form });
      $("template-form").reset();
      say("template-status", "Made template " + t.name + ".");
    });
  }

  // ---- preview ----

  // Hands the saved model and the images it uses to the preview frame.
  async function sendPreview() {
    const frame = $("preview").contentWindow;
    if (!current || !current.model || !frame) return;
    await attempt("preview-error", async () => {
      const used = usedIds();
      const images = [];
      for (const r of current.resources.filter((x) => used.includes(x.id))) {
        const res = await Api.call("GET", current.path + "/res/" + encodeURIComponent(r.id));
        images.push({ id: r.id, title: r.title, image: await res.blob() });
      }
      frame.postMessage({
        type: "app",
        app: { name: current.app.name, title: current.app.title },
        model: current.model.model,
        images,
      }, location.origin);
    });
  }

  window.addEventListener("message", (event) => {
    if (event.origin !== location.origin || event.source !== $("preview").contentWindow) return;
    if (event.data && event.data.type === "ready") sendPreview();
  });

  document.addEventListener("DOMContentLoaded", () => {
    $("login-form").addEventListener("submit", login);
    $("logout").addEventListener("click", async () => {
      await Api.logout();
      forgetUrls();
      current = null;
      say("login-error", "");
      show("login");
    });
    $("home").addEventListener("click", (e) => {
      e.preventDefault();
      go("/designer/");
    });
    $("create-type").addEventListener("change", creationTypeChanged);
    $("create-form").addEventListener("submit", createApp);
    $("import-form").addEventListener("submit", importTemplate);
    $("model-save").addEventListener("click", saveModel);
    $("media-form").addEventListener("submit", uploadMedia);
    $("sample-form").addEventListener("submit", uploadSample);
    $("sample-delete").addEventListener("click", deleteSample);
    $("release-form").addEventListener("submit", makeRelease);
    $("template-form").addEventListener("submit", makeTemplate);
    $("preview-refresh").addEventListener("click", sendPreview);
    window.addEventListener("popstate", route);
    Api.start(sessionEnded);
    route();
  });
})();
