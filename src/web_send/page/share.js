'use strict';
// The share page: asks this device for its files, waits while its user decides, then lists
// them with a link each. Every text from the network goes in as text, never as markup.
(() => {
  const prepareRoute = '/api/skiffline/v2/prepare-download';
  const downloadRoute = '/api/skiffline/v2/download';
  const rejected = 'File transfer rejected.';
  const notSharing = 'Web send not initialized.';
  // Browsers let a page start several downloads only one after another.
  const downloadAllPause = 400;
  const views = ['start', 'waiting', 'notice', 'files'];

  const byId = (id) => document.getElementById(id);
  const alias = byId('alias').textContent;
  const show = (view) => { for (const v of views) byId(v).hidden = v !== view; };

  function notice(text) {
    byId('notice-text').textContent = text;
    show('notice');
  }

  function sizeText(bytes) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let value = Number(bytes);
    if (!Number.isFinite(value) || value < 0) return '';
    let unit = 0;
    while (value >= 1000 && unit < units.length - 1) { value /= 1000; unit += 1; }
    return (unit === 0 ? String(value) : value.toFixed(value < 10 ? 1 : 0)) + ' ' + units[unit];
  }

  function downloadLink(sessionId, fileId) {
    const a = document.createElement('a');
    a.className = 'download';
    a.href = downloadRoute + '?' + new URLSearchParams({ sessionId, fileId });
    a.download = '';
    a.textContent = 'Download';
    return a;
  }

  function list(answer) {
    const files = Object.entries(answer.files || {});
    const rows = files.map(([fileId, file]) => {
      const li = document.createElement('li');
      const name = document.createElement('span');
      name.className = 'name';
      name.textContent = String(file.fileName);
      const size = document.createElement('span');
      size.className = 'size';
      size.textContent = sizeText(file.size);
      li.append(name, size, downloadLink(answer.sessionId, fileId));
      return li;
    });
    byId('file-list').replaceChildren(...rows);
    byId('files-title').textContent = files.length === 1 ? '1 file' : files.length + ' files';
    byId('download-all').hidden = files.length < 2;
    show('files');
  }

  async function request() {
    show('waiting');
    // An accepted browser that reloads the page names its session and is not asked again.
    const known = sessionStorage.getItem('sessionId');
    const query = known ? '?' + new URLSearchParams({ sessionId: known }) : '';
    let response;
    try {
      response = await fetch(prepareRoute + query, { method: 'POST', cache: 'no-store' });
    } catch (error) {
      notice('The connection to ' + alias + ' was lost');
      return;
    }
    let answer = {};
    try { answer = await response.json(); } catch (error) { /* not JSON: told below */ }
    if (response.ok && answer.files) {
      sessionStorage.setItem('sessionId', answer.sessionId);
      list(answer);
    } else if (answer.message === rejected) {
      sessionStorage.removeItem('sessionId');
      notice('The request was declined');
    } else if (answer.message === notSharing) {
      sessionStorage.removeItem('sessionId');
      notice(alias + ' no longer shares files');
    } else {
      notice('The request failed (' + response.status + ')');
    }
  }

  function downloadAll() {
    const links = Array.from(byId('file-list').querySelectorAll('a.download'));
    links.forEach((link, i) => setTimeout(() => link.click(), i * downloadAllPause));
  }

  byId('request').addEventListener('click', request);
  byId('again').addEventListener('click', request);
  byId('download-all').addEventListener('click', downloadAll);
})();
