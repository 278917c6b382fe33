// Stands in for the page while the program is built without it: asks the
// native side who it is and shows the answer.
const root = document.getElementById('root');
const title = document.createElement('h1');
title.textContent = 'Brelna Didazur';
const status = document.createElement('pre');
status.id = 'app-info';
status.textContent = 'Asking app_info…';
root.append(title, status);

window.__BRELNA__.invoke('app_info', {}).then(
  (info) => {
    status.textContent = JSON.stringify(info, null, 2);
    status.className = 'ok';
  },
  (error) => {
    status.textContent = 'app_info failed: ' + error;
    status.className = 'error';
  });
