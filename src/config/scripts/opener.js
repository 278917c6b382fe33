// The opener plug-in's part of window.__BRELNA__, and its link interception:
// links meant for a new window, or clicked with Ctrl or Shift, open with the
// system's default handler instead of the web view.
plugins.opener = freeze({
  openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url, with: openWith }),
  openPath: (path, openWith) => invoke('plugin:opener|open_path', { path, with: openWith }),
  revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
});

const externalSchemes = ['http:', 'https:', 'mailto:', 'tel:'];

window.addEventListener('click', (e) => {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
  const link = e.composedPath().find((el) => el instanceof HTMLAnchorElement && el.href);
  if (!link) return;
  if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
  let url;
  try {
    url = new URL(link.href);
  } catch (err) {
    return;
  }
  if (!externalSchemes.includes(url.protocol)) return;
  e.preventDefault();
  invoke('plugin:opener|open_url', { url: url.href }).catch((err) => console.error(err));
});
