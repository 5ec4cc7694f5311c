// The product archive the download servers hand out: a small Corlumo.app
// packed by the real 7-Zip at test time, with an incompressible payload so
// that the download lasts long enough to show progress and speed.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export const PRODUCT_VERSION = '2.8.5';
export const PAYLOAD_BYTES = 3 * 1024 * 1024;

export async function makeArchive(work) {
  const dir = path.join(work, 'archive');
  const app = path.join(dir, 'Corlumo.app');
  fs.mkdirSync(path.join(app, 'Contents', 'MacOS'), { recursive: true });
  fs.mkdirSync(path.join(app, 'Contents', 'Resources'), { recursive: true });
  fs.writeFileSync(path.join(app, 'Contents', 'Info.plist'),
    `<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>` +
    `<key>CFBundleIdentifier</key><string>example.clvs.corlumo</string>` +
    `<key>CFBundleShortVersionString</key><string>${PRODUCT_VERSION}</string></dict></plist>\n`);
  fs.writeFileSync(path.join(app, 'Contents', 'MacOS', 'Corlumo'), '#!/bin/sh\necho "Corlumo $START_LANG"\n', { mode: 0o755 });
  fs.writeFileSync(path.join(app, 'Contents', 'Resources', 'payload.bin'), crypto.randomBytes(PAYLOAD_BYTES));
  const zip = path.join(dir, `Corlumo-${PRODUCT_VERSION}.zip`);
  await run('7zz', ['a', '-tzip', '-mx=1', zip, 'Corlumo.app'], { cwd: dir });
  const bytes = fs.readFileSync(zip);
  return {
    zip,
    bytes,
    sha512: crypto.createHash('sha512').update(bytes).digest('base64'),
    files: ['Contents/Info.plist', 'Contents/MacOS/Corlumo', 'Contents/Resources/payload.bin'],
  };
}

// A certificate authority of the suite's own and a server certificate for
// 127.0.0.1 signed by it; only the test build of the installer trusts it.
export async function makeTestCa(work) {
  const dir = path.join(work, 'ca');
  fs.mkdirSync(dir, { recursive: true });
  const f = (n) => path.join(dir, n);
  await run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('ca.key'), '-out', f('ca.pem'),
    '-days', '2', '-subj', '/CN=Corlumo e2e test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  await run('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('server.key'), '-out', f('server.csr'),
    '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(f('server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  await run('openssl', ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
    '-CAcreateserial', '-out', f('server.pem'), '-days', '2', '-extfile', f('server.ext')]);
  return { caFile: f('ca.pem'), key: fs.readFileSync(f('server.key')), cert: fs.readFileSync(f('server.pem')) };
}
