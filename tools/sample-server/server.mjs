// A local stand-in for the maker's servers, for trying the installer by hand:
// the download server (update manifest and archive), the analytics server
// (Parse REST saves) and the feedback server (failure logs, crash reports,
// event-error reports). Everything it receives is printed on standard output.
//
//   node tools/sample-server/server.mjs [--port 8765] [--rate 4194304]
//
// The archive is made at start: a small application bundle "Corlumo.app"
// zipped with 7-Zip, so that the installer unpacks something real.
import { createServer } from "node:http";
import { createHash, randomFillSync } from "node:crypto";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, chmodSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const port = Number(option("--port", "8765"));
const rate = Number(option("--rate", String(4 * 1024 * 1024))); // bytes per second
const version = option("--version", "2.8.5");
const sevenZip = option("--7z", "7zz");

function makeArchive() {
  const dir = mkdtempSync(join(tmpdir(), "corlumo-sample-"));
  const bundle = join(dir, "Corlumo.app", "Contents");
  mkdirSync(join(bundle, "MacOS"), { recursive: true });
  mkdirSync(join(bundle, "Resources"), { recursive: true });
  writeFileSync(join(bundle, "Info.plist"),
    `<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>` +
    `<key>CFBundleExecutable</key><string>Corlumo</string>` +
    `<key>CFBundleShortVersionString</key><string>${version}</string></dict></plist>\n`);
  const exe = join(bundle, "MacOS", "Corlumo");
  writeFileSync(exe, `#!/bin/sh\necho "Corlumo ${version} started in language \${START_LANG:-?}"\n`);
  chmodSync(exe, 0o755);
  // Incompressible padding, so that the download takes long enough to watch.
  const padding = Buffer.alloc(24 * 1024 * 1024);
  randomFillSync(padding);
  writeFileSync(join(bundle, "Resources", "payload.bin"), padding);
  const zip = join(dir, "archive.zip");
  execFileSync(sevenZip, ["a", "-tzip", "-mx=0", zip, "Corlumo.app"], { cwd: dir, stdio: "ignore" });
  const data = readFileSync(zip);
  rmSync(dir, { recursive: true, force: true });
  return data;
}

const archive = makeArchive();
const sha512 = createHash("sha512").update(archive).digest("base64");
const archiveName = `Corlumo-${version}-mac.zip`;
const manifest =
  `version: ${version}\n` +
  `files:\n  - url: ${archiveName}\n    sha512: ${sha512}\n    size: ${archive.length}\n` +
  `path: ${archiveName}\n` +
  `sha512: ${sha512}\n` +
  `releaseDate: '2026-12-01T00:00:00.000Z'\n`;

const base = "/new/bundlewide";

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
  });
}

function sendArchive(req, res) {
  res.writeHead(200, { "Content-Type": "application/zip", "Content-Length": archive.length });
  if (req.method === "HEAD") return res.end();
  const chunk = 64 * 1024;
  const interval = Math.max(1, Math.round((chunk / rate) * 1000));
  let offset = 0;
  const timer = setInterval(() => {
    if (offset >= archive.length) {
      clearInterval(timer);
      res.end();
      return;
    }
    res.write(archive.subarray(offset, offset + chunk));
    offset += chunk;
  }, interval);
  req.on("close", () => clearInterval(timer));
}

const server = createServer(async (req, res) => {
  const url = new URL(req.url, `http://${req.headers.host}`);
  const path = url.pathname;
  const cors = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Headers": "*",
    "Access-Control-Allow-Methods": "GET, POST, PUT, HEAD, OPTIONS",
  };
  for (const [k, v] of Object.entries(cors)) res.setHeader(k, v);
  if (req.method === "OPTIONS") {
    res.writeHead(204);
    return res.end();
  }
  const body = await readBody(req);
  console.log(`${req.method} ${path}${body ? "  " + body.slice(0, 300) : ""}`);

  if (path === `${base}/latest-mac.yml`) {
    res.writeHead(200, { "Content-Type": "text/yaml" });
    return res.end(req.method === "HEAD" ? undefined : manifest);
  }
  if (path === `${base}/${archiveName}`) return sendArchive(req, res);
  if (path.startsWith("/parse/classes/")) {
    res.writeHead(201, { "Content-Type": "application/json" });
    return res.end(JSON.stringify({ objectId: Math.random().toString(36).slice(2, 12), createdAt: new Date().toISOString() }));
  }
  if (path.startsWith("/parse/")) {
    res.writeHead(200, { "Content-Type": "application/json" });
    return res.end("{}");
  }
  if (path.startsWith("/feedback/software") || path.startsWith("/parse/error")) {
    res.writeHead(200, { "Content-Type": "application/json" });
    return res.end('{"ok":true}');
  }
  res.writeHead(404, { "Content-Type": "text/plain" });
  res.end("Not Found");
});

server.listen(port, "127.0.0.1", () => {
  console.log(`sample server on http://127.0.0.1:${port}${base}/ (archive ${archive.length} bytes, ${rate} B/s)`);
});
