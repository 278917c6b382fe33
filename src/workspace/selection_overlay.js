<script data-brelna-overlay="brelna-preview-selection">
(() => {
  const allowedOrigins = __BRELNA_EMBED_ORIGINS__;
  let selecting = false;
  let parentOrigin = null;
  let outline = null;

  const removeOutline = () => {
    if (outline) outline.remove();
    outline = null;
  };

  const elementSelector = (element) => {
    if (!(element instanceof Element)) return "";
    const parts = [];
    let node = element;
    for (let depth = 0; node instanceof Element && depth < 5; depth += 1) {
      let part = node.tagName.toLowerCase();
      if (node.id) {
        parts.unshift(part + "#" + node.id);
        break;
      }
      const classes = Array.from(node.classList).slice(0, 3);
      if (classes.length > 0) part += "." + classes.join(".");
      const parent = node.parentElement;
      if (parent) {
        const same = Array.from(parent.children).filter((child) => child.tagName === node.tagName);
        if (same.length > 1) part += ":nth-of-type(" + (same.indexOf(node) + 1) + ")";
      }
      parts.unshift(part);
      node = node.parentElement;
    }
    return parts.join(" > ");
  };

  const componentHint = (element) => {
    if (!(element instanceof Element)) return "";
    const testId = element.getAttribute("data-testid");
    if (testId) return testId;
    if (element.id) return element.id;
    const named = Array.from(element.classList).find((name) => /[A-Z_-]|hero|card|panel|button|nav|section/i.test(name));
    return named || element.tagName.toLowerCase();
  };

  const drawOutline = (rect) => {
    removeOutline();
    outline = document.createElement("div");
    Object.assign(outline.style, {
      position: "fixed",
      left: rect.left + "px",
      top: rect.top + "px",
      width: rect.width + "px",
      height: rect.height + "px",
      pointerEvents: "none",
      zIndex: "2147483647",
      border: "2px solid #5cf2b5",
      boxShadow: "0 0 0 9999px rgba(5, 10, 14, 0.45)",
      borderRadius: "10px",
    });
    document.body.appendChild(outline);
  };

  // Only the embedding window on an allowed origin may switch selection on.
  window.addEventListener("message", (event) => {
    if (window.parent === window || event.source !== window.parent) return;
    if (!allowedOrigins.includes(event.origin)) return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.type !== "brelna-preview-select-mode") return;
    selecting = Boolean(data.enabled);
    parentOrigin = event.origin;
    if (!selecting) removeOutline();
  });

  document.addEventListener(
    "click",
    (event) => {
      const target = event.target;
      if (!selecting || !(target instanceof Element)) return;
      event.preventDefault();
      event.stopPropagation();
      event.stopImmediatePropagation();
      const rect = target.getBoundingClientRect();
      drawOutline(rect);
      const kind = target.tagName.toLowerCase();
      const text = (target.textContent || "").trim();
      const label = ([target.getAttribute("aria-label"), text, target.id, kind].map((v) => (v || "").trim()).find((v) => v) ||
        "Selection").slice(0, 120);
      const hint = componentHint(target);
      const selection = {
        id: kind + "-" + Date.now(),
        label,
        kind,
        surface: "local_preview",
        route: location.pathname + location.search + location.hash,
        selectionSource: "preview_proxy",
        detail: hint,
        visualContext: {
          selector: elementSelector(target),
          componentHint: hint,
          textExcerpt: text.replace(/\s+/g, " ").slice(0, 240),
          htmlSnippet: target.outerHTML.slice(0, 1800),
          bounds: {
            left: rect.left,
            top: rect.top,
            width: rect.width,
            height: rect.height,
            viewportWidth: window.innerWidth,
            viewportHeight: window.innerHeight,
            scrollX: window.scrollX,
            scrollY: window.scrollY,
          },
        },
      };
      window.parent.postMessage({ type: "brelna-preview-selection", selection }, parentOrigin);
      selecting = false;
      setTimeout(removeOutline, 120);
    },
    true,
  );
})();
</script>
