// The designer's session and its calls to the server: the tokens live in sessionStorage, every
// call carries the access token, which is renewed a minute before it expires and once more when
// the server answers 401. When renewal fails the session ends and the page shows the login.
"use strict";

const Api = (function () {
  const KEY = "veyra.designer.session";
  const BASE = "/api/x/apps-api/v1";
  const RENEW_BEFORE_MS = 60000;
  const store = window.sessionStorage;
  let renewal = null; // the renewal in flight, shared by all callers
  let timer = null;
  let onEnded = () => {};

  // A failed call: `message` is the server's "error" text when it sent one.
  class ApiError extends Error {
    constructor(message, status) {
      super(message);
      this.status = status;
    }
  }

  function session() {
    try {
      return JSON.parse(store.getItem(KEY));
    } catch (err) {
      return null;
    }
  }

  function save(tokens) {
    const s = Object.assign(session() || {}, tokens);
    s.expires_at = Date.now() + (Number(tokens.expires_in) || 0) * 1000;
    store.setItem(KEY, JSON.stringify(s));
    schedule();
  }

  function schedule() {
    clearTimeout(timer);
    const s = session();
    if (!s || !s.expires_at) return;
    const wait = Math.max(0, s.expires_at - Date.now() - RENEW_BEFORE_MS);
    timer = setTimeout(() => renew().then((ok) => ok || end()), wait);
  }

  async function post(path, body) {
    return fetch("/api/v4/auth/" + path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  }

  // Renews the access token with the refresh token; true when that worked.
  function renew() {
    if (!renewal) {
      renewal = (async () => {
        const s = session();
        if (!s || !s.refresh_token) return false;
        try {
          const res = await post("refresh", { refresh_token: s.refresh_token });
          if (!res.ok) return false;
          save(await res.json());
          return true;
        } catch (err) {
          return false;
        }
      })().finally(() => {
        renewal = null;
      });
    }
    return renewal;
  }

  // Forgets the tokens; `notify` tells the page that the session ended by itself.
  function end(notify = true) {
    clearTimeout(timer);
    store.removeItem(KEY);
    if (notify) onEnded();
  }

  async function errorOf(res) {
    let text = "";
    try {
      text = (await res.json()).error || "";
    } catch (err) {
      // No JSON body: the status tells.
    }
    return new ApiError(text || "the server answered " + res.status, res.status);
  }

  async function login(email, password) {
    const res = await post("login", { email, password });
    if (!res.ok) throw await errorOf(res);
    const tokens = await res.json();
    store.removeItem(KEY);
    save(tokens);
    return tokens;
  }

  async function logout() {
    const s = session();
    end(false);
    if (s && s.refresh_token) {
      await post("logout", { refresh_token: s.refresh_token }).catch(() => {});
    }
  }

  // A call of the designer API below BASE. `options.json` is sent as JSON, `options.form` (a
  // FormData) as a multipart form. Answers the Response of a 2xx status; throws ApiError else.
  async function call(method, path, options = {}) {
    for (let attempt = 0; ; attempt++) {
      const s = session();
      if (!s) throw new ApiError("Your session has ended. Please log in again.", 401);
      const headers = { Authorization: "Bearer " + s.access_token };
      let body;
      if (options.json !== undefined) {
        headers["Content-Type"] = "application/json";
        body = JSON.stringify(options.json);
      } else if (options.form) {
        body = options.form;
      }
      let res;
      try {
        res = await fetch(BASE + path, { method, headers, body });
      } catch (err) {
        throw new ApiError("The server cannot be reached.", 0);
      }
      if (res.status === 401 && attempt === 0 && (await renew())) continue;
      if (res.status === 401) {
        const err = await errorOf(res);
        end();
        throw err;
      }
      if (!res.ok) throw await errorOf(res);
      return res;
    }
  }

  async function json(method, path, options) {
    return (await call(method, path, options)).json();
  }

  return {
    ApiError,
    login,
    logout,
    call,
    json,
    signedIn: () => session() !== null,
    user: () => (session() || {}).username || "",
    start(ended) {
      onEnded = ended;
      schedule();
    },
  };
})();
