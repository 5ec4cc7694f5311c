// The suite's world: a temporary folder, a display, the sandbox, the peers.
// `setUp` starts everything; `tearDown` stops everything it started, in
// reverse order, also after a failure half-way through `setUp`.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startDisplay } from './display.mjs';
import { makeArchive, makeTestCa } from './fixture.mjs';
import { closeAll, endLeftovers } from './installer.mjs';
import { startParse } from './parse.mjs';
import { startPostgres } from './postgres.mjs';
import { stopAll } from './processes.mjs';
import { Sandbox } from './sandbox.mjs';
import { startDownloadServers, startFeedbackServer } from './servers.mjs';

const TOOLS = ['Xvfb', 'WebKitWebDriver', 'xdotool', 'import', 'unshare', 'nsenter', 'pivot_root', '7zz', 'openssl', 'psql'];

function have(tool) {
  try {
    execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

export function loadSettings() {
  const file = process.env.CORLUMO_E2E_SETTINGS;
  if (!file || !fs.existsSync(file)) return null;
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// Why the suite cannot run here, or null.
export function missingPrerequisite(settings) {
  if (!settings) return 'CORLUMO_E2E_SETTINGS does not name the settings.json of a build (tests/e2e in the build folder)';
  if (!fs.existsSync(settings.installer)) return `the test build of the installer is missing: ${settings.installer}`;
  if (process.getuid() !== 0) return 'the sandbox (a private mount namespace) needs root';
  const absent = TOOLS.filter((t) => !have(t));
  if (!fs.existsSync('/usr/lib/postgresql/15/bin/postgres')) absent.push('PostgreSQL 15 (/usr/lib/postgresql/15/bin)');
  return absent.length ? `missing: ${absent.join(', ')} (bash scripts/setup installs them)` : null;
}

export async function setUp(settings) {
  const ctx = { settings, stops: [] };
  ctx.work = fs.mkdtempSync(path.join(os.tmpdir(), 'corlumo-e2e-'));
  fs.chmodSync(ctx.work, 0o755);
  ctx.artifacts = settings.artifacts;
  fs.rmSync(ctx.artifacts, { recursive: true, force: true });
  fs.mkdirSync(ctx.artifacts, { recursive: true });
  for (const d of ['home', 'tmp', 'runtime', 'records']) fs.mkdirSync(path.join(ctx.work, d), { mode: 0o700 });
  ctx.home = path.join(ctx.work, 'home');
  ctx.tmpdir = path.join(ctx.work, 'tmp');
  ctx.runtimeDir = path.join(ctx.work, 'runtime');
  ctx.records = path.join(ctx.work, 'records');
  try {
    const { proc, display } = await startDisplay(ctx.work);
    ctx.display = display;
    ctx.stops.push(() => proc.stop());
    ctx.archive = await makeArchive(ctx.work);
    const tls = await makeTestCa(ctx.work);
    ctx.caFile = tls.caFile;
    ctx.downloads = await startDownloadServers({ ports: settings.ports, archive: ctx.archive, tls });
    ctx.stops.push(() => ctx.downloads.stop());
    ctx.feedback = await startFeedbackServer(settings.ports.feedback);
    ctx.stops.push(() => ctx.feedback.stop());
    const pgPort = settings.ports.postgres;
    ctx.postgres = await startPostgres(ctx.work, pgPort);
    ctx.stops.push(() => ctx.postgres.stop());
    ctx.parse = await startParse({
      port: settings.ports.parse, appId: settings.analyticsAppId, databaseURI: ctx.postgres.uri,
      logsFolder: path.join(ctx.work, 'parse-logs'),
    });
    ctx.stops.push(() => ctx.parse.stop());
    ctx.sandbox = await Sandbox.create(ctx.work, 'main', '2g');
    ctx.stops.push(() => ctx.sandbox.stop());
  } catch (error) {
    await tearDown(ctx);
    throw error;
  }
  return ctx;
}

export async function tearDown(ctx) {
  if (!ctx) return;
  await closeAll().catch(() => {});
  if (ctx.work) await endLeftovers(ctx).catch(() => {});
  for (const stop of ctx.stops.reverse()) {
    try { await stop(); } catch (error) { console.error(`tear-down: ${error.message ?? error}`); }
  }
  ctx.stops = [];
  await stopAll();
  if (ctx.work && !process.env.CORLUMO_E2E_KEEP) fs.rmSync(ctx.work, { recursive: true, force: true });
}

// The stand-ins' records of one tool since `since` (ms).
export function records(ctx, tool, since = 0) {
  const file = path.join(ctx.records, `${tool}.jsonl`);
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.at >= since);
}
