// The browser front end: log in, then watch the tenant's things and their current values.
"use strict";

(function () {
  const REFRESH_MS = 5000;
  const RETRY_MS = 3000;
  // While a thing's WebSocket waits its turn or connects, its values are read over REST this
  // often: the browser opens the WebSockets to one server one after the other, so the last of a
  // page of things may take a while, and its values show meanwhile all the same.
  const BRIDGE_MS = 200;
  // At most this many WebSockets connect at once; the others wait their turn, top first. The
  // browser completes one handshake per server at a time, and Chromium holds back the start of a
  // new WebSocket by a time that doubles with each of the page's sockets still connecting (1 to
  // 5 s once 16 are). With 11 connecting that delay (at most about 0.15 s) is shorter than the
  // wait behind their handshakes, and a queue of 12 keeps the handshakes going while a busy page
  // is slow to see one open.
  const MAX_CONNECTING = 12;
  // Rows this close to the view count as in view.
  const MARGIN_PX = 200;
  const store = window.sessionStorage;
  const $ = (id) => document.getElementById(id);
  let timer = null;

  const UNREACHABLE = "The server cannot be reached. Check that it is running, then try again.";
  const SESSION_ENDED = "Your session has ended. Please log in again.";

  // A failed request, told as a sentence; `detail` (method, path, status) goes to the tooltip.
  class RequestError extends Error {
    constructor(message, detail) {
      super(message);
      this.detail = detail;
    }
  }

  // What the page says when the server refuses or fails a request about `what`.
  function refusal(status, what) {
    if (status === 403) {
      return "Your account has no right to see " + what + ". An administrator of your tenant can " +
        "give you a role that allows it. On a server with tenant management, the first " +
        "administrator manages the tenants; the things belong to the users of each tenant.";
    }
    if (status === 404) return "The server does not know " + what + "; it may have been deleted.";
    if (status >= 500) {
      return "The server failed to deliver " + what + " (error " + status + "). Try again in a " +
        "moment; the server's log tells more.";
    }
    return "The server refused to deliver " + what + " (error " + status + ").";
  }

  function session() {
    const raw = store.getItem("veyra.session");
    return raw ? JSON.parse(raw) : null;
  }

  function saveSession(s) {
    if (s) store.setItem("veyra.session", JSON.stringify(s));
    else store.removeItem("veyra.session");
  }

  // Renews the access token; the renewal in flight is shared by every caller.
  let renewal = null;
  function refreshAccess() {
    if (!renewal) renewal = renewAccess().finally(() => { renewal = null; });
    return renewal;
  }

  async function renewAccess() {
    const s = session();
    if (!s || !s.refresh_token) return false;
    const res = await fetch("/api/v4/auth/refresh", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ refresh_token: s.refresh_token }),
    });
    if (!res.ok) return false;
    const t = await res.json();
    if (!session()) return false; // logged out meanwhile
    s.access_token = t.access_token;
    saveSession(s);
    return true;
  }

  // A GET of `what` with the access token; one renewal of the token when it has expired.
  async function api(path, what) {
    for (let attempt = 0; attempt < 2; attempt++) {
      const s = session();
      if (!s) throw new RequestError(SESSION_ENDED, "GET " + path);
      let res;
      try {
        res = await fetch(path, { headers: { Authorization: "Bearer " + s.access_token } });
      } catch (err) {
        throw new RequestError(UNREACHABLE, "GET " + path + ": " + err);
      }
      if (res.status === 401 && attempt === 0 && (await refreshAccess())) continue;
      if (res.status === 401) {
        logout(SESSION_ENDED);
        throw new RequestError(SESSION_ENDED, "GET " + path + ": 401");
      }
      if (!res.ok) {
        throw new RequestError(refusal(res.status, what), "GET " + path + ": " + res.status);
      }
      return res.json();
    }
    throw new RequestError(SESSION_ENDED, "GET " + path);
  }

  function showError(id, err) {
    $(id).textContent = String(err.message || err);
    $(id).title = err.detail || "";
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
      const entries = (await api("/api/v4/navbar", "the navigation bar")) || [];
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

  // The things on the page by id: their rows, value cells and, while on screen, their live
  // WebSocket. One list request per refresh keeps the rows in step with the things; the values
  // come over the WebSockets of the things in view, so the page's cost does not grow with the
  // number of things.
  const shown = new Map();
  const watcher = new IntersectionObserver((entries) => {
    for (const e of entries) {
      const item = shown.get(Number(e.target.dataset.id));
      if (item) watch(item, e.isIntersecting);
    }
  }, { rootMargin: MARGIN_PX + "px" });

  // Whether a thing's rows are in view (or close to it) now, as the observer will tell later.
  function inViewNow(item) {
    const r = item.body.getBoundingClientRect();
    return r.bottom >= -MARGIN_PX && r.top <= window.innerHeight + MARGIN_PX && r.height > 0;
  }

  // What the rows of a thing show besides the values; rows are made again when it changes.
  function rowsKey(thing) {
    return JSON.stringify([thing.name, thing.title, Object.keys(thing.properties || {}).sort()]);
  }

  function thingRows(thing, key) {
    const label = thing.title || thing.name;
    const names = Object.keys(thing.properties || {}).sort();
    const body = document.createElement("tbody");
    body.dataset.id = thing.id;
    const cells = new Map();
    for (const name of names.length ? names : [null]) {
      const tr = document.createElement("tr");
      tr.dataset.thing = thing.name;
      if (name !== null) tr.dataset.property = name;
      for (const [cls, cell] of [["thing", label], ["property", name], ["value", null]]) {
        const td = document.createElement("td");
        td.className = cls;
        td.textContent = text(cell);
        tr.appendChild(td);
      }
      if (name !== null) cells.set(name, tr.lastChild);
      body.appendChild(tr);
    }
    // `asked` and `answered` number the REST reads: an answer that comes after a later read's
    // is older than what the cells show.
    return { id: thing.id, key, body, cells, socket: null, open: false, queued: false,
      bridging: false, inView: false, live: new Set(), retry: null, asked: 0, answered: 0 };
  }

  function setValues(item, values, fromSocket) {
    for (const [name, value] of Object.entries(values || {})) {
      const td = item.cells.get(name);
      // A value that came over the socket is newer than one read before it.
      if (!td || (!fromSocket && item.live.has(name))) continue;
      if (fromSocket) item.live.add(name);
      td.textContent = text(value);
    }
  }

  // Reads the thing's values over REST and shows them unless a later read was shown first.
  function read(item) {
    const n = ++item.asked;
    return api("/api/v4/things/" + item.id + "/properties", "the values").then((values) => {
      if (n < item.answered) return;
      item.answered = n;
      setValues(item, values, false);
    });
  }

  // Reads the thing's values every BRIDGE_MS while it is in view and its socket is not open.
  async function bridge(item) {
    if (item.bridging) return;
    item.bridging = true;
    while (shown.get(item.id) === item && (item.queued || (item.socket && !item.open))) {
      const started = Date.now();
      await read(item).catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, BRIDGE_MS - (Date.now() - started)));
    }
    item.bridging = false;
  }

  // Things in view whose WebSocket waits for one of the MAX_CONNECTING turns, in the order they
  // came into view (a list's in the order of its rows).
  const waiting = [];
  let connecting = 0;

  function connectWaiting() {
    while (connecting < MAX_CONNECTING && waiting.length) {
      const item = waiting.shift();
      item.queued = false;
      connect(item);
    }
  }

  // Follows the thing while it is in view: its values over REST until its WebSocket, asked for
  // in its turn, is open, then over the socket (and once more over REST as it opens). Stops when
  // it leaves the view or the page.
  function watch(item, inView) {
    item.inView = inView;
    if (!inView) closeSocket(item);
    if (!inView || item.socket || item.queued || item.retry || !shown.has(item.id)) return;
    item.queued = true;
    waiting.push(item);
    bridge(item);
    connectWaiting();
  }

  function connect(item) {
    const s = session();
    if (!s) return;
    const url = location.origin.replace(/^http/, "ws") + "/api/v4/things/" + item.id;
    // Browsers cannot set headers on a WebSocket; the server takes the token as the protocol.
    const socket = new WebSocket(url, [s.access_token]);
    let opened = false;
    item.socket = socket;
    item.open = false;
    item.live.clear();
    connecting++;
    // The socket's turn ends once, when it opens, fails or is closed here.
    let turn = true;
    item.endTurn = () => {
      if (!turn) return;
      turn = false;
      connecting--;
      connectWaiting();
    };
    socket.onopen = () => {
      opened = true;
      item.open = true;
      item.endTurn();
      read(item).catch(() => {});
    };
    socket.onmessage = (event) => {
      const message = JSON.parse(event.data);
      if (message.messageType === "propertyStatus") setValues(item, message.data, true);
    };
    // Closed by the server or refused (an expired token): try again in a moment.
    socket.onclose = () => {
      item.socket = null;
      item.open = false;
      item.endTurn();
      item.retry = setTimeout(async () => {
        if (!opened) await refreshAccess().catch(() => false);
        item.retry = null;
        watch(item, item.inView);
      }, RETRY_MS);
    };
  }

  // Closes the thing's WebSocket, if any, or takes it out of the turn it waits for, without a
  // word more from it.
  function closeSocket(item) {
    if (item.queued) {
      item.queued = false;
      waiting.splice(waiting.indexOf(item), 1);
    }
    const socket = item.socket;
    item.socket = null;
    item.open = false;
    if (!socket) return;
    socket.onopen = socket.onmessage = socket.onclose = null;
    socket.close();
    item.endTurn();
  }

  function forget(item) {
    shown.delete(item.id);
    watcher.unobserve(item.body);
    clearTimeout(item.retry);
    closeSocket(item);
  }

  async function loadThings() {
    try {
      const things = (await api("/api/v4/things", "the things")) || [];
      const bodies = [];
      const kept = new Set();
      for (const thing of things) {
        let item = shown.get(thing.id);
        const key = rowsKey(thing);
        if (!item || item.key !== key) {
          if (item) forget(item);
          item = thingRows(thing, key);
          shown.set(item.id, item);
          watcher.observe(item.body);
        }
        kept.add(item.id);
        bodies.push(item.body);
      }
      for (const item of [...shown.values()]) if (!kept.has(item.id)) forget(item);
      const table = $("things");
      if (bodies.some((b, i) => table.tBodies[i] !== b) || table.tBodies.length !== bodies.length) {
        table.replaceChildren(table.tHead, ...bodies);
      }
      // Every thing in view is followed from the moment its rows show, not a frame later when
      // the observer tells.
      for (const item of shown.values()) if (!item.socket && inViewNow(item)) watch(item, true);
      $("no-things").hidden = things.length !== 0;
      showError("things-error", "");
      $("updated").textContent = "updated " + new Date().toLocaleTimeString();
    } catch (err) {
      showError("things-error", err);
    }
  }

  function startWatching() {
    const s = session();
    $("user").textContent = s.username ? "Signed in as " + s.username + "." : "";
    $("make-thing").textContent = "curl " + location.origin + "/api/v4/things -H \"Authorization: " +
      "Bearer $TOKEN\" -d '{\"name\": \"lamp01\", \"@type\": \"virtual.virtual\", \"title\": \"Lamp\"}'";
    show("things");
    loadNavbar();
    loadThings();
    clearInterval(timer);
    timer = setInterval(loadThings, REFRESH_MS);
  }

  // Back to the login form, with `message` above it when there is one.
  function logout(message) {
    const s = session();
    clearInterval(timer);
    for (const item of [...shown.values()]) forget(item);
    $("things").replaceChildren($("things").tHead);
    saveSession(null);
    if (s && s.refresh_token) {
      fetch("/api/v4/auth/logout", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refresh_token: s.refresh_token }),
      }).catch(() => {});
    }
    $("login-error").textContent = message || "";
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
        // The server's own answer names the reason ("login credentials wrong").
        $("login-error").textContent = answer.error || (res.status >= 500
          ? "The server failed to log you in (error " + res.status + "). Try again in a moment."
          : "The server refused to log you in (error " + res.status + ").");
        return;
      }
      saveSession(answer);
      $("password").value = "";
      startWatching();
    } catch (err) {
      $("login-error").textContent = UNREACHABLE;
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
    $("logout").addEventListener("click", () => logout());
    showVersion();
    if (session()) startWatching();
    else show("login");
  });
})();
