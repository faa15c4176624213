// The browser front end: log in, then watch the tenant's things and their current values.
"use strict";

(function () {
  const REFRESH_MS = 3000;
  const store = window.sessionStorage;
  const $ = (id) => document.getElementById(id);
  let timer = null;

  function session() {
    const raw = store.getItem("veyra.session");
    return raw ? JSON.parse(raw) : null;
  }

  function saveSession(s) {
    if (s) store.setItem("veyra.session", JSON.stringify(s));
    else store.removeItem("veyra.session");
  }

  async function refreshAccess() {
    const s = session();
    if (!s || !s.refresh_token) return false;
    const res = await fetch("/api/v4/auth/refresh", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ refresh_token: s.refresh_token }),
    });
    if (!res.ok) return false;
    const t = await res.json();
    s.access_token = t.access_token;
    saveSession(s);
    return true;
  }

  // A GET with the access token; one renewal of the token when it has expired.
  async function api(path) {
    for (let attempt = 0; attempt < 2; attempt++) {
      const s = session();
      if (!s) throw new Error("not logged in");
      const res = await fetch(path, { headers: { Authorization: "Bearer " + s.access_token } });
      if (res.status === 401 && attempt === 0 && (await refreshAccess())) continue;
      if (res.status === 401) {
        logout();
        throw new Error("session ended");
      }
      if (!res.ok) throw new Error(path + ": " + res.status);
      return res.json();
    }
    throw new Error("unreachable");
  }

  function show(view) {
    $("login-view").hidden = view !== "login";
    $("things-view").hidden = view !== "things";
    $("logout").hidden = view !== "things";
  }

  function text(value) {
    if (value === null || value === undefined) return "–";
    return typeof value === "string" ? value : JSON.stringify(value);
  }

  async function loadNavbar() {
    const nav = $("navbar");
    nav.replaceChildren();
    try {
      const entries = (await api("/api/v4/navbar")) || [];
      entries.sort((a, b) => a.sort - b.sort);
      for (const e of entries) {
        const a = document.createElement("a");
        a.href = e.url;
        a.textContent = e.name;
        a.title = e.icon;
        a.rel = "noopener";
        nav.appendChild(a);
      }
    } catch (err) {
      // The navigation bar is optional; the things still show.
    }
  }

  async function loadThings() {
    const body = $("things").tBodies[0];
    try {
      const things = (await api("/api/v4/things")) || [];
      const rows = [];
      for (const thing of things) {
        const values = (await api("/api/v4/things/" + thing.id + "/properties")) || {};
        const names = Object.keys(thing.properties || values).sort();
        if (names.length === 0) names.push(null);
        for (const name of names) {
          const tr = document.createElement("tr");
          tr.dataset.thing = thing.name;
          if (name !== null) tr.dataset.property = name;
          for (const [cls, cell] of [["thing", thing.title || thing.name], ["property", name], ["value", name === null ? null : values[name]]]) {
            const td = document.createElement("td");
            td.className = cls;
            td.textContent = text(cell);
            tr.appendChild(td);
          }
          rows.push(tr);
        }
      }
      body.replaceChildren(...rows);
      $("no-things").hidden = things.length !== 0;
      $("things-error").textContent = "";
      $("updated").textContent = "updated " + new Date().toLocaleTimeString();
    } catch (err) {
      $("things-error").textContent = String(err.message || err);
    }
  }

  function startWatching() {
    const s = session();
    $("user").textContent = s.username ? "Signed in as " + s.username + "." : "";
    show("things");
    loadNavbar();
    loadThings();
    clearInterval(timer);
    timer = setInterval(loadThings, REFRESH_MS);
  }

  function logout() {
    const s = session();
    clearInterval(timer);
    saveSession(null);
    if (s && s.refresh_token) {
      fetch("/api/v4/auth/logout", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refresh_token: s.refresh_token }),
      }).catch(() => {});
    }
    show("login");
  }

  async function login(event) {
    event.preventDefault();
    $("login-error").textContent = "";
    try {
      const res = await fetch("/api/v4/auth/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email: $("email").value, password: $("password").value }),
      });
      const answer = await res.json().catch(() => ({}));
      if (!res.ok) {
        $("login-error").textContent = answer.error || "login failed (" + res.status + ")";
        return;
      }
      saveSession(answer);
      $("password").value = "";
      startWatching();
    } catch (err) {
      $("login-error").textContent = "server not reachable";
    }
  }

  async function showVersion() {
    try {
      const info = await (await fetch("/api")).json();
      $("version").textContent = "Veyra " + info.version.version + " · API " + info.api_version.default;
    } catch (err) {
      // Without the information endpoint the footer stays empty.
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("login-form").addEventListener("submit", login);
    $("logout").addEventListener("click", logout);
    showVersion();
    if (session()) startWatching();
    else show("login");
  });
})();
