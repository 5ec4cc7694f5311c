// The installer in its real window: WebKitWebDriver drives the test build,
// xdotool gives real input, every peer runs on 127.0.0.1 (see ../README.md).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { loadSettings, missingPrerequisite, records, setUp, tearDown } from '../lib/context.mjs';
import { BIN } from '../lib/sandbox.mjs';
import { geometry, Installer, installerEnv, running, screenshotWindow, windowOf, xdotool } from '../lib/installer.mjs';
import { waitFor } from '../lib/wait.mjs';

const run = promisify(execFile);
const settings = loadSettings();
const missing = missingPrerequisite(settings);
if (missing && process.env.CI === 'true') {
  // On CI nothing is skipped: a machine that cannot run the suite fails it.
  throw new Error(`the end-to-end suite cannot run: ${missing}`);
}
if (missing) console.log(`# end-to-end suite SKIPPED: ${missing}`);

const VOLUME = '/Volumes/Corlumo Installer';

describe('installer in its window', { skip: missing ?? false }, () => {
  let ctx;
  before(async () => { ctx = await setUp(settings); });
  after(async () => { await tearDown(ctx); });

  // A start of the installer that the test owns; closed also when it fails.
  async function withInstaller(name, body, options = {}) {
    const inst = await Installer.launch(ctx, { name, ...options });
    try {
      return await body(inst);
    } catch (error) {
      try { await inst.screenshot('failure'); } catch { /* the window may be gone */ }
      console.log(`--- ${name}: driver and installer output ---\n${inst.log()}`);
      throw error;
    } finally {
      await inst.close();
    }
  }

  test('smoke: the driver starts the installer, reads its page and takes a screenshot', async () => {
    await withInstaller('smoke', async (inst) => {
      assert.equal(await inst.browser.getTitle(), 'Corlumo Installer');
      assert.match(await inst.browser.getUrl(), /^corlumo:\/\/localhost\//);
      const [w, h, os, byOs] = await inst.browser.execute(() => [innerWidth, innerHeight, window.os, window.byOs('win', 'mac')]);
      assert.deepEqual([w, h, os, byOs], [600, 400, 'mac', 'mac']);
      // The window is the page's 600 x 400, with at most a thin frame.
      assert.ok(inst.frame.width >= 600 && inst.frame.width <= 640, `window width ${inst.frame.width}`);
      assert.ok(inst.frame.height >= 400 && inst.frame.height <= 440, `window height ${inst.frame.height}`);
      const file = await inst.screenshot('first-screen');
      assert.ok(fs.statSync(file).size > 1000);
    });
  });

  test('9: a second start ends with 0 and the first window stays; a start from the volume is copied and re-opened', async () => {
    // The second start: same user, same runtime folder, so it finds the
    // running instance, hands it its arguments and ends.
    await withInstaller('second-start', async (inst) => {
      const env = installerEnv(ctx, { CORLUMO_E2E_TARGET: settings.installer });
      const second = await run(path.join(BIN, 'in-sandbox'), ['--some', 'argument'], { env, timeout: 60000 })
        .then(() => 0, (e) => e.code ?? e.signal);
      assert.equal(second, 0, 'the second start exits with 0');
      assert.ok(inst.running, 'the first installer still runs');
      assert.equal(await inst.browser.getTitle(), 'Corlumo Installer');
      assert.equal(await windowOf(ctx, inst.pid), inst.wid, 'its window is the same');
      await inst.screenshot('after-second-start');
    });

    // The relaunch: the bundle on the installer volume copies itself under
    // TMPDIR, starts the copy with the stand-in open and ends with 0; the
    // copy detaches the volume 2 seconds later.
    const since = Date.now();
    const bundle = path.dirname(path.dirname(path.dirname(settings.installer)));
    await ctx.sandbox.exec('mkdir', ['-p', VOLUME]);
    await ctx.sandbox.exec('cp', ['-a', bundle, `${VOLUME}/`]);
    const onVolume = `${VOLUME}/Corlumo Installer.app/Contents/MacOS/corlumo-installer`;
    const env = installerEnv(ctx, { CORLUMO_E2E_TARGET: onVolume });
    const { stdout } = await run(path.join(BIN, 'in-sandbox'), [], { env, timeout: 60000 });
    const copy = path.join(ctx.tmpdir, 'corlumo', 'Corlumo Installer.app');
    const lines = stdout.split('\n');
    assert.ok(lines.includes(`current volumes "${VOLUME}"`), stdout);
    assert.ok(lines.includes(`copy to "${path.join(ctx.tmpdir, 'corlumo')}"`), stdout);
    assert.ok(lines.includes(`open temp app from "${copy}"`), stdout);
    assert.ok(lines.includes('success exit current'), stdout);
    const [open] = records(ctx, 'open', since);
    assert.deepEqual(open.args, ['-n', copy, '--env', `DETACH_VOLUME=${VOLUME}`]);
    assert.ok(open.started, 'the stand-in open started the copy');
    try {
      const wid = await windowOf(ctx, open.started);
      const detach = await waitFor('the copy to detach the volume', () => records(ctx, 'hdiutil', since)[0], { timeout: 30000 });
      assert.deepEqual(detach.args, ['detach', VOLUME]);
      assert.ok(detach.at - open.at >= 1900, 'the detach comes 2 seconds after the start');
      await screenshotWindow(ctx, wid, 'relaunch-01-copy-window', { minColors: 8 });
      const log = fs.readFileSync(path.join(ctx.records, 'relaunched.log'), 'utf8');
      assert.match(log, new RegExp(`"${copy.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/Contents/MacOS/corlumo-installer"`));
      assert.match(log, /detach volume \/Volumes\/Corlumo Installer/);
      // Ctrl+Q, pressed over its window, ends the copy at once.
      const g = await geometry(ctx, wid);
      await xdotool(ctx, 'mousemove', '--sync', String(g.x + 300), String(g.y + 200));
      await xdotool(ctx, 'key', 'ctrl+q');
      await waitFor('the copy to end', () => !running(open.started), { timeout: 30000 });
    } finally {
      try { process.kill(open.started, 'SIGKILL'); } catch { /* ended */ }
    }
  });
});
