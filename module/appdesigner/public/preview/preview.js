// The preview: shows, read-only, the app that the designer page posts to it (its model text and
// the images the model uses) and asks for one when it has loaded.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  let urls = [];

  function render(data) {
    for (const url of urls) URL.revokeObjectURL(url);
    urls = [];
    const app = data.app || {};
    $("title").textContent = app.title || app.name || "App preview";
    $("waiting").hidden = true;
    let text = String(data.model || "");
    try {
      text = JSON.stringify(JSON.parse(text), null, 2);
    } catch (err) {
      // Shown as it was written.
    }
    $("model").textContent = text;
    const figures = (data.images || []).map((image) => {
      const url = URL.createObjectURL(image.image);
      urls.push(url);
      const img = document.createElement("img");
      img.src = url;
      img.alt = image.title || "";
      const figure = document.createElement("figure");
      figure.dataset.resource = image.id;
      const caption = document.createElement("figcaption");
      caption.textContent = image.title || "";
      figure.append(img, caption);
      return figure;
    });
    $("images").replaceChildren(...figures);
  }

  window.addEventListener("message", (event) => {
    if (event.origin !== location.origin || event.source !== window.parent) return;
    if (event.data && event.data.type === "app") render(event.data);
  });

  if (window.parent !== window) window.parent.postMessage({ type: "ready" }, location.origin);
})();
