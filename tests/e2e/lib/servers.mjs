// The download servers (two over HTTP, one over HTTPS) and the feedback
// server, on 127.0.0.1. Faults are switched per test through `faults`.
import http from 'node:http';
import https from 'node:https';
import querystring from 'node:querystring';
import { PRODUCT_VERSION } from './fixture.mjs';

export function defaultFaults() {
  return {
    manifest404: new Set(),   // names of servers whose manifest answers 404
    cutBody: false,           // archive responses are cut half-way
    wrongSha512: false,       // the manifest names a digest of other bytes
    bodyMs: 2500,             // how long sending the archive lasts
  };
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

function closeServer(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections?.();
  });
}

export async function startDownloadServers({ ports, archive, tls }) {
  const faults = defaultFaults();
  const requests = [];
  const zipName = `Corlumo-${PRODUCT_VERSION}.zip`;
  const wrong = 'A'.repeat(86) + '==';

  const handler = (name) => (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push({ server: name, method: req.method, path: url.pathname, at: Date.now(), userAgent: req.headers['user-agent'] });
    const base = `/${name}`;
    if (url.pathname === `${base}/latest-mac.yml`) {
      if (faults.manifest404.has(name)) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('no manifest here');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/yaml' });
      res.end(`version: ${PRODUCT_VERSION}\npath: ${zipName}\nsha512: ${faults.wrongSha512 ? wrong : archive.sha512}\n` +
        `releaseDate: '2026-12-01T00:00:00.000Z'\n`);
      return;
    }
    if (url.pathname === `${base}/${zipName}` && req.method === 'GET') {
      const bytes = archive.bytes;
      const cut = faults.cutBody;
      res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': String(bytes.length) });
      const slices = 25;
      const size = Math.ceil(bytes.length / slices);
      const pause = Math.max(1, Math.floor(faults.bodyMs / slices));
      let i = 0;
      const timer = setInterval(() => {
        if (res.destroyed) { clearInterval(timer); return; }
        if (cut && i >= slices / 2) {
          clearInterval(timer);
          req.socket.destroy();
          return;
        }
        if (i >= slices) {
          clearInterval(timer);
          res.end();
          return;
        }
        res.write(bytes.subarray(i * size, Math.min(bytes.length, (i + 1) * size)));
        i += 1;
      }, pause);
      res.on('close', () => clearInterval(timer));
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  };

  const servers = [
    await listen(http.createServer(handler('first')), ports.first),
    await listen(http.createServer(handler('second')), ports.second),
    await listen(https.createServer({ key: tls.key, cert: tls.cert }, handler('secure')), ports.tls),
  ];
  return {
    faults,
    requests,
    reset() { Object.assign(faults, defaultFaults()); requests.length = 0; },
    stop: () => Promise.all(servers.map(closeServer)),
  };
}

// Records the failure logs (form posts to /feedback/software/) and the
// event-error reports (/parse/error/); /e2e/sent takes the names of usage
// events that a test's hook saw the page send (see watchSends).
export async function startFeedbackServer(port) {
  const failureLogs = [];
  const eventErrors = [];
  const sent = [];
  const server = http.createServer((req, res) => {
    const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Access-Control-Allow-Methods': 'POST, OPTIONS' };
    if (req.method === 'OPTIONS') { res.writeHead(204, cors); res.end(); return; }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const at = Date.now();
      if (req.url === '/feedback/software/') failureLogs.push({ at, headers: req.headers, form: querystring.parse(body) });
      else if (req.url === '/parse/error/') eventErrors.push({ at, body });
      else if (req.url === '/e2e/sent') sent.push({ at, event: body });
      res.writeHead(200, { 'Content-Type': 'application/json', ...cors });
      res.end('{"ok":true}');
    });
  });
  await listen(server, port);
  return { failureLogs, eventErrors, sent, stop: () => closeServer(server) };
}
