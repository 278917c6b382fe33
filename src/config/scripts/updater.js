// The updater plug-in's part of window.__BRELNA__. The native side drives
// updates itself; the page holds no grant for these commands.
plugins.updater = freeze({
  check: (options) => invoke('plugin:updater|check', options || {}),
  downloadAndInstall: (rid) => invoke('plugin:updater|download_and_install', { rid }),
});
