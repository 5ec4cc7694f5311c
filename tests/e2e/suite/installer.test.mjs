// The installer in its real window: WebKitWebDriver drives the test build,
// xdotool gives real input, every peer runs on 127.0.0.1 (see ../README.md).
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import { loadSettings, missingPrerequisite, records, setUp, tearDown } from '../lib/context.mjs';
import { endLeftovers, geometry, Installer, installerEnv, running, screenshotWindow, windowOf, xdotool } from '../lib/installer.mjs';
import { PRODUCT_VERSION } from '../lib/fixture.mjs';
import { BIN, Sandbox } from '../lib/sandbox.mjs';
import { start } from '../lib/processes.mjs';
import { Hopeless, waitFor, waitForValue } from '../lib/wait.mjs';

const run = promisify(execFile);
const settings = loadSettings();
const missing = missingPrerequisite(settings);
if (missing && process.env.CI === 'true') {
  // On CI nothing is skipped: a machine that cannot run the suite fails it.
  throw new Error(`the end-to-end suite cannot run: ${missing}`);
}
if (missing) console.log(`# end-to-end suite SKIPPED: ${missing}`);

const VOLUME = '/Volumes/Corlumo Installer';
const REPO = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..', '..');
const MACHINE_ID = '6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9';  // what the stand-in ioreg answers, in lower case

// The page's texts of one language (common and product tables).
function texts(lang) {
  const read = (f) => (fs.existsSync(f) ? JSON.parse(fs.readFileSync(f, 'utf8')) : {});
  return { ...read(path.join(REPO, 'ui', 'locales', `${lang}.json`)), ...read(path.join(REPO, 'products', 'cl-vsq', 'locales', `${lang}.json`)) };
}
const EN = texts('en');
const JA = texts('ja');
// The languages of the selector, with the names it shows.
const OFFERED = ['en', 'ja', 'hk', 'de', 'fr', 'ru', 'es', 'it', 'pt', 'nl'];
const LANGUAGE_NAMES = { en: 'English', ja: '日本語', hk: '繁体中文', de: 'Deutsch', fr: 'Français', ru: 'Русский', es: 'español', it: 'Italiano', pt: 'Português', nl: 'Nederlands' };

describe('installer in its window', { skip: missing ?? false }, () => {
  let ctx;
  before(async () => { ctx = await setUp(settings); });
  after(async () => { await tearDown(ctx); });

  // A home folder of its own for each path: its web storage, its caches.
  function freshHome(name) {
    const home = path.join(ctx.work, 'homes', name);
    fs.mkdirSync(home, { recursive: true, mode: 0o700 });
    return home;
  }

  // The events stored since `since` once every name of `names` is among them.
  async function storedEvents(since, names, { timeout = 30000 } = {}) {
    let seen = [];
    try {
      return await waitFor(`the events ${names.join(', ')}`, async () => {
        const events = await ctx.parse.events(since);
        seen = events.map((e) => e.event);
        return names.every((n) => seen.filter((s) => s === n).length >= names.filter((m) => m === n).length) ? events : undefined;
      }, { timeout, interval: 500 });
    } catch (error) {
      throw new Error(`${error.message}; stored: ${seen.join(', ') || 'none'}`);
    }
  }

  const byName = (events, name) => events.filter((e) => e.event === name);

  // The standard fields of every usage event.
  function assertStandardFields(e, { version = PRODUCT_VERSION, language = 'en' } = {}) {
    assert.equal(e.name, 'Corlumo', e.event);
    assert.equal(e.os, 'mac', e.event);
    assert.equal(typeof e.osVersion, 'string', e.event);
    assert.equal(e.version ?? '', version, `${e.event} version`);
    assert.equal(e.installerVersion, '0.1.3', e.event);
    assert.equal(e.userID, MACHINE_ID, e.event);
    assert.equal(e.language, language, e.event);
    const device = JSON.parse(e.device);
    assert.ok(Array.isArray(device.disks) && device.disks.length > 0, `${e.event} device holds the disks`);
    assert.match(e.eventTime, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/, e.event);
  }

  const $ = (inst, selector) => inst.browser.$(selector);

  // Events sent just before the window goes are lost with it (their save
  // has not ended): this hook tells the feedback server, synchronously, the
  // name of every event the page hands to window.sendParse from now on.
  async function watchSends(inst) {
    await inst.browser.execute((url) => {
      const send = window.sendParse;
      window.sendParse = (event, extra) => {
        const x = new XMLHttpRequest();
        x.open('POST', url, false);
        try { x.send(event); } catch { /* the report is the test's, not the page's */ }
        return send(event, extra);
      };
    }, `http://127.0.0.1:${settings.ports.feedback}/e2e/sent`);
  }

  async function shown(inst, selector, timeout = 30000) {
    const el = await $(inst, selector);
    await el.waitForDisplayed({ timeout });
    return el;
  }

  async function gone(inst, selector, timeout = 30000) {
    await waitFor(`${selector} to go`, async () => !(await (await $(inst, selector)).isDisplayed()), { timeout });
  }

  // A button of the open alert dialog, by its text.
  async function dialogButton(inst, text) {
    const dialog = await shown(inst, '[role="alertdialog"]');
    const button = await dialog.$(`button=${text}`);
    await button.waitForDisplayed({ timeout: 30000 });
    return button;
  }

  // The text of the open alert dialog.
  async function dialogText(inst) {
    return (await shown(inst, '[role="alertdialog"]')).getText();
  }

  // Config -> Install -> the installing screen, its progress while the
  // archive arrives, -> Finish. Answers the progress values and the last
  // speed seen. The carousel moves all the time, so the screenshots of the
  // installing screen wait less for the screen to match the page.
  async function installFromConfig(inst, { shots = true } = {}) {
    await inst.click(await shown(inst, `button=${inst.texts.install}`));
    await shown(inst, '[role="progressbar"]');
    const values = new Set();
    let speed = '';
    let done = false;
    let failure;
    const watch = (async () => {
      while (!done) {
        try {
          const info = await inst.browser.execute(() => {
            const b = document.querySelector('[role="progressbar"]');
            const p = [...document.querySelectorAll('p')].find((x) => /\/s$/.test(x.textContent ?? ''));
            return { value: b?.getAttribute('aria-valuenow') ?? null, speed: p?.textContent ?? '', dialog: document.querySelector('[role="alertdialog"]')?.textContent ?? null };
          });
          if (info.value !== null) values.add(Number(info.value));
          if (info.speed && !/^0 B\/s$/.test(info.speed)) speed = info.speed;
          if (info.dialog !== null) failure = `a dialog opened: ${info.dialog}`;
        } catch { /* the page is changing screens */ }
        await new Promise((r) => setTimeout(r, 100));
      }
    })();
    try {
      if (shots) {
        await inst.screenshot('installing', { settleMs: 3000, tolerance: 0.15 });
        await waitFor('the speed to show', () => (speed && values.size > 1) || failure || undefined, { timeout: 60000 });
        if (!failure) await inst.screenshot('downloading', { settleMs: 3000, tolerance: 0.15 });
      }
      await waitFor('the finish screen', async () => {
        if (failure) throw new Hopeless(failure);
        return (await (await $(inst, `button=${inst.texts.start_now}`)).isExisting()) || undefined;
      }, { timeout: 90000, interval: 150 });
    } finally {
      done = true;
      await watch;
    }
    if (shots) await inst.screenshot('finish');
    return { values: [...values], speed };
  }

  async function launch(name, { home, lang = EN, env = {}, sandbox } = {}) {
    const extra = { ...env };
    if (home) extra.HOME = home;
    if (sandbox) extra.CORLUMO_E2E_SANDBOX = String(sandbox.pid);
    const inst = await Installer.launch(ctx, { name, env: extra });
    inst.texts = lang;
    return inst;
  }

  // A start of the installer that the test owns; closed also when it fails.
  async function withInstaller(name, body, options = {}) {
    const inst = await launch(name, options);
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


  // Every path starts from the same peers: no faults, nothing installed,
  // no installer of an earlier path still running.
  async function fresh() {
    const left = await endLeftovers(ctx);
    if (left.length) console.log(`# ended installers left running by an earlier path: ${left.join(', ')}`);
    ctx.downloads.reset();
    await ctx.sandbox.exec('rm', ['-rf', '/Applications/Corlumo.app']);
    return new Date();
  }

  test('1: the whole installation in English', async () => {
    const since = await fresh();
    const t0 = Date.now();
    const home = freshHome('english');
    const inst = await launch('english', { home });
    let status;
    try {
      await shown(inst, `button=${EN.install}`);
      await inst.screenshot('config');
      const { values, speed } = await installFromConfig(inst);
      assert.ok(values.length >= 2 && Math.max(...values) > Math.min(...values), `the bar moved: ${values}`);
      assert.match(speed, /^\d+(\.\d)? (B|KB|MB|GB)\/s$/, 'the speed shows');
      // The bundle is in the sandbox's /Applications, the cache folder is gone.
      for (const f of ctx.archive.files) {
        assert.ok(await ctx.sandbox.exists(`/Applications/Corlumo.app/${f}`), `installed: ${f}`);
      }
      assert.equal(fs.existsSync(path.join(home, '.cache', settings.appIdentifier, 'corlumo-installer')), false, 'cache folder removed');
      await inst.click(await shown(inst, `button=${EN.start_now}`));
      status = await inst.exitStatus(60000);
    } finally {
      await inst.close();
    }
    assert.equal(status, 0, 'the installer exits with 0');
    const open = await waitFor('the product start', () => records(ctx, 'open', t0)[0]);
    assert.deepEqual(open.args, ['-n', '/Applications/Corlumo.app', '--env', 'START_LANG=en']);
    const browser = await waitFor('the post-installation page', () => records(ctx, 'xdg-open', t0)[0]);
    assert.deepEqual(browser.args, [EN.link_installed], 'the post-installation page was opened');
    const events = await storedEvents(since, ['OpenInstallationPackage', 'FirstOpenInstallationPackage', 'StartInstall', 'InstallSuccess', 'OpenApp']);
    const [start] = byName(events, 'StartInstall');
    assert.equal(start.eventInfo, '/Applications');
    assert.equal(start.eventInfo1, 'no');
    assertStandardFields(byName(events, 'OpenInstallationPackage')[0], { version: '' });
    assertStandardFields(start, { version: '' });
    assertStandardFields(byName(events, 'InstallSuccess')[0]);
    assertStandardFields(byName(events, 'OpenApp')[0]);
  });

  let layout;  // where path 2 found the selector, for the starts without a driver

  test('2: a language picked in the selector changes every text at once, is stored and reaches START_LANG', async () => {
    const since = await fresh();
    const t0 = Date.now();
    let status;
    const inst = await launch('japanese', { home: freshHome('japanese') });
    try {
      const frame = { dx: inst.origin.x - inst.frame.x, dy: inst.origin.y - inst.frame.y };
      const combobox = await shown(inst, 'button[role="combobox"]');
      layout = { frame, combobox: await inst.screenPoint(combobox) };
      await inst.click(combobox);
      await shown(inst, '[role="option"]');
      await inst.screenshot('language-list');
      const option = await shown(inst, '[role="option"]=日本語');
      layout.option = await inst.screenPoint(option);
      layout.origin = inst.origin;
      await inst.click(option);
      inst.texts = JA;
      await shown(inst, `button=${JA.install}`);
      const body = await (await $(inst, 'body')).getText();
      assert.ok(!body.includes(EN.install), 'no English text is left');
      assert.equal(await (await $(inst, 'button[role="combobox"]')).getText(), '日本語');
      assert.equal(await inst.browser.execute(() => localStorage.getItem('lang')), 'ja');
      layout.japanese = path.join(ctx.artifacts, `${inst.name}-${String(inst.shots + 1).padStart(2, '0')}-config-japanese.webdriver.png`);
      await inst.screenshot('config-japanese');
      await installFromConfig(inst);
      await inst.click(await shown(inst, `button=${JA.start_now}`));
      status = await inst.exitStatus(60000);
    } finally {
      await inst.close();
    }
    assert.equal(status, 0);
    const open = await waitFor('the product start', () => records(ctx, 'open', t0)[0]);
    assert.deepEqual(open.args, ['-n', '/Applications/Corlumo.app', '--env', 'START_LANG=ja']);
    const browser = await waitFor('the post-installation page', () => records(ctx, 'xdg-open', t0)[0]);
    assert.deepEqual(browser.args, [JA.link_installed], 'the Japanese post-installation page');
    const events = await storedEvents(since, ['SelectLanguage', 'InstallSuccess']);
    assert.equal(byName(events, 'SelectLanguage')[0].eventInfo, 'ja');
    assert.equal(byName(events, 'InstallSuccess')[0].language, 'ja');
  });

  // WebKit gives a web view that automation controls an ephemeral network
  // session of its own, whatever session the shell hands it: nothing that a
  // driven page stores reaches the disk. So the restart is shown with two
  // starts without a driver (their web storage is the real one), given
  // input at the places that the driven start found, and read from the
  // screen: it must match the driven page in Japanese.
  test('2: the picked language holds after a restart (starts without a driver, read from the screen)', async () => {
    assert.ok(layout, 'path 2 ran first');
    const home = freshHome('japanese-restart');
    const env = installerEnv(ctx, { CORLUMO_E2E_TARGET: settings.installer, HOME: home });
    const startUndriven = async (name) => {
      const status = path.join(ctx.work, `${name}.status`);
      const proc = start(name, path.join(BIN, 'in-sandbox'), [], {
        env: { ...env, CORLUMO_E2E_STATUS: status }, logPath: path.join(ctx.work, `${name}.log`),
      });
      // The wrapper's SIGTERM does not reach the installer, which would
      // stay as the running instance of every later start: it is ended by
      // its own id.
      const end = async () => {
        try {
          const pid = Number(fs.readFileSync(`${status}.pid`, 'utf8').trim());
          if (pid && running(pid)) process.kill(pid, 'SIGKILL');
        } catch { /* not started, or gone */ }
        await proc.stop(2000);
      };
      try {
        // The installer's own id: the window is its, not the wrapper's.
        const pid = Number(await waitFor(`${name} to start`, () => {
          if (!proc.alive) throw new Hopeless(`${name} ended: ${proc.log()}`);
          try { return fs.readFileSync(`${status}.pid`, 'utf8').trim() || undefined; } catch { return undefined; }
        }, { timeout: 30000 }));
        const wid = await windowOf(ctx, pid);
        const g = await geometry(ctx, wid);
        // The same screen, the same centred window: the same places.
        const shift = { x: g.x + layout.frame.dx - layout.origin.x, y: g.y + layout.frame.dy - layout.origin.y };
        const at = (p) => [String(p.x + shift.x), String(p.y + shift.y)];
        return { proc, wid, at, end };
      } catch (error) {
        await end();
        throw error;
      }
    };
    // Shows the page `reference` (a WebDriver screenshot) within 60 s.
    const showing = async (wid, name, reference) => {
      await waitFor(`the screen to show ${path.basename(reference)}`, async () => {
        const file = await screenshotWindow(ctx, wid, name, { minColors: 8 });
        const { stderr } = await run('compare', ['-metric', 'AE', '-fuzz', '8%',
          `${file}[600x400+${layout.frame.dx}+${layout.frame.dy}]`, reference, 'null:']).catch((e) => e);
        return Number.parseFloat(String(stderr).trim()) / (600 * 400) < 0.03;
      }, { timeout: 60000, interval: 500 });
    };
    const storage = path.join(home, '.local', 'share', settings.appIdentifier, 'webview', 'data', 'storage');
    const stored = () => {
      try {
        const out = execFileSync('grep', ['-rlaP', 'l\\x00a\\x00n\\x00g\\x00|lang', storage], { encoding: 'utf8' });
        return out.includes('LocalStorage');
      } catch {
        return false;
      }
    };

    const first = await startUndriven('japanese-restart-1');
    try {
      await showing(first.wid, 'japanese-restart-1-config', path.join(ctx.artifacts, 'english-01-config.webdriver.png'));
      await xdotool(ctx, 'mousemove', '--sync', ...first.at(layout.combobox));
      await xdotool(ctx, 'click', '1');
      await showing(first.wid, 'japanese-restart-1-language-list', path.join(ctx.artifacts, 'japanese-01-language-list.webdriver.png'));
      await xdotool(ctx, 'mousemove', '--sync', ...first.at(layout.option));
      await xdotool(ctx, 'click', '1');
      await showing(first.wid, 'japanese-restart-1-japanese', layout.japanese);
      // WebKit writes web storage to disk a moment later.
      await waitFor('the language to reach the disk', stored, { timeout: 60000, interval: 500 });
      await xdotool(ctx, 'key', 'ctrl+q');
      await waitFor('the first start to end', () => !first.proc.alive, { timeout: 30000 });
    } finally {
      await first.end();
    }
    const second = await startUndriven('japanese-restart-2');
    try {
      await showing(second.wid, 'japanese-restart-2-config-after-restart', layout.japanese);
      await xdotool(ctx, 'key', 'ctrl+q');
      await waitFor('the second start to end', () => !second.proc.alive, { timeout: 30000 });
    } finally {
      await second.end();
    }
  });

  test('3: the first download server answers 404 for the manifest: the second one is used', async () => {
    const since = await fresh();
    ctx.downloads.faults.manifest404.add('first');
    const t0 = Date.now();
    let status;
    const inst = await launch('spare-server', { home: freshHome('spare-server') });
    try {
      await installFromConfig(inst, { shots: false });
      // On the finish screen a close request opens the post-installation
      // page and closes the window.
      await inst.click(await shown(inst, 'button[aria-label="close"]'));
      status = await inst.exitStatus(60000);
    } finally {
      await inst.close();
    }
    assert.equal(status, 0);
    const manifests = ctx.downloads.requests.filter((r) => r.path.endsWith('/latest-mac.yml')).map((r) => r.server);
    assert.deepEqual(manifests, ['first', 'second']);
    // The browser opener may still be starting when the installer has gone.
    const browser = await waitFor('the post-installation page', () => records(ctx, 'xdg-open', t0)[0], { timeout: 20000 });
    assert.deepEqual(browser.args, [EN.link_installed]);
    const events = await storedEvents(since, ['ServerRequestFailed', 'UseSpareServerRequestSuccess', 'InstallSuccess']);
    const [failed] = byName(events, 'ServerRequestFailed');
    assert.equal(failed.eventInfo, `http://127.0.0.1:${settings.ports.first}/first`);
    assert.equal(failed.eventInfo1, 'fetch_info');
    assert.match(failed.eventInfo2, /^fetch info fail code 404 /);
    const [spare] = byName(events, 'UseSpareServerRequestSuccess');
    assert.equal(spare.eventInfo, `http://127.0.0.1:${settings.ports.second}/second`);
    assert.equal(spare.eventInfo1, 'fetch_info');
  });

  test('4: the body is cut mid-download: the failure dialog, InstallFail, one failure log; Retry succeeds', async () => {
    const since = await fresh();
    ctx.downloads.faults.cutBody = true;
    const logsBefore = ctx.feedback.failureLogs.length;
    await withInstaller('cut-download', async (inst) => {
      await inst.click(await shown(inst, `button=${EN.install}`));
      const text = await waitFor('the failure dialog', async () => {
        const t = await inst.browser.execute(() => document.querySelector('[role="alertdialog"]')?.textContent ?? '');
        return t || undefined;
      }, { timeout: 90000 });
      assert.ok(text.includes(EN.install_faild), text);
      assert.ok(text.includes(EN.hint_error_step_download), text);
      await inst.screenshot('failure-download');
      const [fail] = byName(await storedEvents(since, ['InstallFail']), 'InstallFail');
      assert.equal(fail.setp, 'download');
      assert.ok(fail.error && fail.error.length > 0);
      const log = await waitFor('the failure log', () => ctx.feedback.failureLogs[logsBefore], { timeout: 30000 });
      assert.equal(log.form.event, 'installer');
      assert.equal(log.form.userID, MACHINE_ID);
      assert.equal(log.form.version, '0.1.3');
      assert.match(log.form.content, /^installer fail\n\[.*\]\[error\] installer fail /);
      assert.match(log.headers['content-type'] ?? '', /application\/x-www-form-urlencoded/, JSON.stringify(log.headers));
      // Retry: the whole installation runs again and succeeds.
      ctx.downloads.faults.cutBody = false;
      await inst.click(await shown(inst, `button=${EN.retry}`));
      await waitFor('the finish screen', async () => (await (await $(inst, `button=${EN.start_now}`)).isExisting()) || undefined, { timeout: 90000 });
      await inst.screenshot('finish-after-retry');
    }, { home: freshHome('cut-download') });
    const events = await storedEvents(since, ['StartInstall', 'StartInstall', 'InstallSuccess']);
    assert.equal(byName(events, 'StartInstall').length, 2);
    assert.equal(ctx.feedback.failureLogs.length, logsBefore + 1, 'exactly one failure log');
  });

  test('5: a wrong SHA-512: the verification failure text; Quit closes the installer', async () => {
    const since = await fresh();
    ctx.downloads.faults.wrongSha512 = true;
    let status;
    const inst = await launch('wrong-digest', { home: freshHome('wrong-digest') });
    try {
      await inst.click(await shown(inst, `button=${EN.install}`));
      const text = await waitFor('the failure dialog', async () =>
        (await inst.browser.execute(() => document.querySelector('[role="alertdialog"]')?.textContent ?? '')) || undefined, { timeout: 90000 });
      assert.ok(text.includes(EN.hint_error_step_verify_file), text);
      await inst.screenshot('failure-verify');
      const [fail] = byName(await storedEvents(since, ['InstallFail']), 'InstallFail');
      assert.equal(fail.setp, 'verify_file');
      assert.equal(fail.error, 'File validation failed, data inconsistent');
      // The failure dialog's Quit closes the window at once, without the
      // quit dialog.
      await inst.click(await dialogButton(inst, EN.quit));
      status = await inst.exitStatus(30000);
    } finally {
      await inst.close();
    }
    assert.equal(status, 0);
    assert.equal(await ctx.sandbox.exists('/Applications/Corlumo.app'), false, 'nothing was installed');
  });

  test('6: not enough space on /Applications: the disk-space dialog with 500 MB; OK closes it and Install stays enabled', async () => {
    await fresh();
    const small = await Sandbox.create(ctx.work, 'small', '300m');
    try {
      await withInstaller('disk-space', async (inst) => {
        await inst.click(await shown(inst, `button=${EN.install}`));
        const text = await dialogText(inst);
        assert.ok(text.includes('500 MB'), text);
        assert.ok(text.includes(EN.install), text);
        await inst.screenshot('disk-space-dialog');
        await inst.click(await dialogButton(inst, EN.ok));
        await gone(inst, '[role="alertdialog"]');
        const install = await shown(inst, `button=${EN.install}`);
        assert.equal(await install.isEnabled(), true, 'Install stays enabled');
        assert.equal(await (await $(inst, 'button[role="checkbox"]')).getAttribute('aria-checked'), 'true');
        await inst.screenshot('config-after-disk-space');
        // Escape closes it too.
        await inst.click(install);
        await dialogText(inst);
        await inst.key('Escape');
        await gone(inst, '[role="alertdialog"]');
      }, { home: freshHome('disk-space'), sandbox: small });
    } finally {
      await small.stop();
    }
  });

  test('7: quitting from the title bar and from the back end; close requests during the download are refused', async () => {
    let since = await fresh();
    let status;
    let sentFrom = 0;
    let inst = await launch('quit', { home: freshHome('quit') });
    try {
      await inst.click(await shown(inst, 'button[aria-label="close"]'));
      let text = await dialogText(inst);
      assert.ok(text.includes(EN.quit_install) && text.includes(EN.hint_quit_install), text);
      await inst.screenshot('quit-dialog');
      await inst.click(await dialogButton(inst, EN.continue));
      await gone(inst, '[role="alertdialog"]');
      assert.ok(inst.running, 'Continue keeps the installer');
      await storedEvents(since, ['QuitDialogClickCnacel']);
      // The desktop's SIGTERM is the exit request: at Config it opens the
      // quit dialog; Quit ends the installer with 0.
      since = new Date();
      inst.signal('SIGTERM');
      text = await dialogText(inst);
      assert.ok(text.includes(EN.quit_install), text);
      await inst.screenshot('quit-dialog-from-sigterm');
      await watchSends(inst);
      sentFrom = ctx.feedback.sent.length;
      await inst.click(await dialogButton(inst, EN.quit));
      status = await inst.exitStatus(30000);
    } finally {
      await inst.close();
    }
    assert.equal(status, 0, 'Quit ends the installer with 0');
    assert.deepEqual(ctx.feedback.sent.slice(sentFrom).map((s) => s.event), ['QuitDialogClickQuit', 'QuitDialogClickCnacel']);

    // During the download each of the three signals is refused.
    since = await fresh();
    ctx.downloads.faults.bodyMs = 9000;
    inst = await launch('quit-during-download', { home: freshHome('quit-during-download') });
    try {
      await inst.click(await shown(inst, `button=${EN.install}`));
      await waitFor('the download to run', async () => (await inst.browser.execute(() =>
        [...document.querySelectorAll('p')].some((p) => /\/s$/.test(p.textContent ?? '')))) || undefined, { timeout: 60000 });
      for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
        inst.signal(sig);
        await storedEvents(since, Array(['SIGTERM', 'SIGINT', 'SIGHUP'].indexOf(sig) + 1).fill('InstallingClickQuit'));
        assert.ok(inst.running, `${sig} during the download is refused`);
      }
      assert.equal(await inst.browser.execute(() => !!document.querySelector('[role="alertdialog"]')), false, 'nothing is shown');
      await inst.screenshot('download-after-signals');
      await waitFor('the finish screen', async () => (await (await $(inst, `button=${EN.start_now}`)).isExisting()) || undefined, { timeout: 90000 });
      await inst.screenshot('finish-after-signals');
    } finally {
      await inst.close();
    }
  });

  // Five quick Shift-clicks on the product icon open the test dialog.
  async function enterTestMode(inst, url) {
    const icon = await shown(inst, 'img[width="80"]');
    const p = await inst.screenPoint(icon);
    await xdotool(ctx, 'mousemove', '--sync', String(p.x), String(p.y));
    await xdotool(ctx, 'keydown', 'shift', 'click', '--repeat', '5', '--delay', '60', '1', 'keyup', 'shift');
    const text = await dialogText(inst);
    assert.ok(text.includes('测试') && text.includes(`UserID: ${MACHINE_ID}`), text);
    await shown(inst, 'button=Debug');
    await inst.click(await shown(inst, 'input[placeholder="测试服务器URL"]'));
    await inst.type(url);
    await waitForValue('the typed address', async () => (await $(inst, 'input[placeholder="测试服务器URL"]')).getValue(), url);
    await inst.screenshot('test-mode-dialog');
    await reloadBy(inst, () => dialogButton(inst, '确定'));
    await shown(inst, 'button=Debug');
    assert.deepEqual(await inst.browser.execute(() => [localStorage.getItem('debug_test'), localStorage.getItem('debug_server_url')]), ['true', url]);
    await inst.screenshot('config-test-mode');
  }

  // Clicks the button that `find` answers and waits until the page has
  // loaded again.
  async function reloadBy(inst, find) {
    const button = await find();
    await inst.browser.execute(() => { window.__e2eBeforeReload = true; });
    await inst.click(button);
    await waitFor('the page to reload', () => inst.browser.execute(() => window.__e2eBeforeReload === undefined), { timeout: 30000 });
    await inst.waitForPage();
  }

  test('8: the test mode: five Shift-clicks, a test server over HTTPS for the next installation, then back to the configured servers', async () => {
    await fresh();
    const secure = `https://127.0.0.1:${settings.ports.tls}/secure`;
    await withInstaller('test-mode', async (inst) => {
      await enterTestMode(inst, secure);
      await installFromConfig(inst, { shots: false });
    }, { home: freshHome('test-mode') });
    assert.deepEqual(ctx.downloads.requests.map((r) => `${r.server} ${r.path}`),
      ['secure /secure/latest-mac.yml', `secure /secure/Corlumo-${PRODUCT_VERSION}.zip`]);

    // "退出测试" leaves the mode: the configured servers again.
    await fresh();
    await withInstaller('test-mode-off', async (inst) => {
      await enterTestMode(inst, secure);
      await inst.click(await shown(inst, 'button=Debug'));
      assert.equal(await (await shown(inst, 'input[placeholder="测试服务器URL"]')).getValue(), secure);
      await reloadBy(inst, () => dialogButton(inst, '退出测试'));
      await shown(inst, `button=${EN.install}`);
      assert.equal(await (await $(inst, 'button=Debug')).isExisting(), false);
      assert.deepEqual(await inst.browser.execute(() => [localStorage.getItem('debug_test'), localStorage.getItem('debug_server_url')]), [null, null]);
      await inst.screenshot('config-test-mode-off');
      await installFromConfig(inst, { shots: false });
    }, { home: freshHome('test-mode-off') });
    assert.deepEqual(ctx.downloads.requests.filter((r) => r.path.endsWith('.yml')).map((r) => r.server), ['first']);
  });

  test('8: the test mode after a failed installation: Debug above the failure dialog opens the test dialog, by a click and by the keyboard; "退出测试" leaves the mode', async () => {
    await fresh();
    // A test server without a manifest: the installation fails at "info".
    const missing = `http://127.0.0.1:${settings.ports.first}/missing`;
    await withInstaller('test-mode-failure', async (inst) => {
      await enterTestMode(inst, missing);
      await inst.click(await shown(inst, `button=${EN.install}`));
      const text = await waitFor('the failure dialog', async () =>
        (await inst.browser.execute(() => document.querySelector('[role="alertdialog"]')?.textContent ?? '')) || undefined, { timeout: 90000 });
      assert.ok(text.includes(EN.hint_error_step_info), text);
      await dialogButton(inst, EN.retry);
      await recordKeyboard(inst);
      const dialogTitles = () => inst.browser.execute(() =>
        [...document.querySelectorAll('[role="alertdialog"]')].map((d) => d.querySelector('h1, h2, h3')?.textContent ?? ''));
      const testDialogAboveFailure = async (how) => {
        await waitFor(`the test dialog above the failure dialog (opened by ${how})`, async () => {
          const titles = await dialogTitles();
          return (titles.length === 2 && titles[0] === EN.install_faild && titles[1] === '测试') || undefined;
        }, { timeout: 15000 });
        await waitFor('the focus in the test dialog', async () => (await focused(inst)).inDialog || undefined, { timeout: 10000 });
        assert.equal(await (await $(inst, 'input[placeholder="测试服务器URL"]')).getValue(), missing, 'the field holds the stored address');
      };
      const backToFailure = async () => {
        await inst.key('Escape');
        await waitFor('the test dialog to close', async () => {
          const titles = await dialogTitles();
          return (titles.length === 1 && titles[0] === EN.install_faild) || undefined;
        }, { timeout: 15000 });
      };
      // A click through the X server, at the button's place as the page
      // lays it out (WebDriver would refuse an inert button the question).
      const box = await inst.browser.execute(() => {
        const r = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Debug').getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      });
      await xdotool(ctx, 'mousemove', '--sync', String(Math.round(inst.origin.x + box.x)), String(Math.round(inst.origin.y + box.y)), 'click', '1');
      await testDialogAboveFailure('a click');
      await inst.screenshot('test-dialog-above-failure');
      await backToFailure();
      // Tab from the failure dialog's buttons reaches Debug, and nothing of
      // the page behind; Enter on it opens the test dialog.
      await inst.browser.execute(() => document.querySelector('[role="alertdialog"] button')?.focus());
      const seen = await walk(inst, 'Tab', 3);
      const show = seen.map((f) => `${f.name}${f.inDialog ? '' : ' (outside)'}`).join(', ');
      assert.deepEqual([...new Set(seen.map((f) => f.name))].sort(), [EN.quit, EN.retry, 'Debug'].sort(), `Tab goes round: ${show}`);
      assert.ok(seen.every((f) => f.inDialog || f.name === 'Debug'), `Tab reaches behind the failure dialog: ${show}`);
      for (let i = 0; i < 3 && (await focused(inst)).name !== 'Debug'; i++) await walk(inst, 'Tab', 1);
      assert.equal((await focused(inst)).name, 'Debug');
      await inst.key('Return');
      await testDialogAboveFailure('the keyboard');
      // "退出测试" leaves the mode from there: the page reloads at the Config
      // screen, without the button.
      await reloadBy(inst, () => shown(inst, 'button=退出测试'));
      await shown(inst, `button=${EN.install}`);
      assert.equal(await (await $(inst, 'button=Debug')).isExisting(), false);
      assert.equal(await inst.browser.execute(() => document.querySelectorAll('[role="alertdialog"]').length), 0);
      assert.deepEqual(await inst.browser.execute(() => [localStorage.getItem('debug_test'), localStorage.getItem('debug_server_url')]), [null, null]);
      await inst.screenshot('config-after-test-mode-failure');
    }, { home: freshHome('test-mode-failure') });
    assert.deepEqual(ctx.downloads.requests.map((r) => `${r.server} ${r.path}`), ['first /missing/latest-mac.yml']);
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

  // The keyboard while a dialog is open. The page records every focus
  // change, key press and click with whether its target lies inside the
  // topmost open dialog.
  async function recordKeyboard(inst) {
    await inst.browser.execute(() => {
      // A control by its label or text; anything else by its tag.
      window.__e2eName = (el) => el.getAttribute('aria-label')
        || (el.matches('button, a, input, [role]') ? el.textContent.trim() : '')
        || [el.tagName.toLowerCase(), ...el.classList].join('.');
      window.__e2eKeyboard = [];
      const record = (e) => {
        if (e.type === 'keydown' && !['Tab', 'Enter', 'Space'].includes(e.code)) return;
        const open = [...document.querySelectorAll('[role="alertdialog"]')];
        const el = e.target;
        const name = el instanceof Element ? window.__e2eName(el) : 'document';
        window.__e2eKeyboard.push({ type: e.type, key: e.code ?? null, name, open: open.length, inDialog: open.length > 0 && open.at(-1).contains(el) });
      };
      for (const type of ['focusin', 'keydown', 'click', 'pointerdown']) document.addEventListener(type, record, true);
    });
  }
  const keyboardLog = (inst) => inst.browser.execute(() => window.__e2eKeyboard);

  // The element that has the focus, and whether the topmost dialog holds it.
  const focused = (inst) => inst.browser.execute(() => {
    const el = document.activeElement;
    const top = [...document.querySelectorAll('[role="alertdialog"]')].at(-1);
    return { name: el ? window.__e2eName(el) : null, inDialog: !!top && top.contains(el) };
  });

  // The names of the topmost dialog's buttons.
  const topDialogButtons = (inst) => inst.browser.execute(() =>
    [...[...document.querySelectorAll('[role="alertdialog"]')].at(-1).querySelectorAll('button')]
      .map((b) => b.getAttribute('aria-label') || b.textContent.trim()));

  // Presses `key` (Tab or shift+Tab) `times` times, each once the page has
  // seen the one before; answers what had the focus after each press.
  async function walk(inst, key, times) {
    const seen = [];
    for (let i = 0; i < times; i++) {
      const tabs = (await keyboardLog(inst)).filter((e) => e.type === 'keydown' && e.key === 'Tab').length;
      await inst.key(key);
      await waitFor(`the page to see ${key}`, async () =>
        (await keyboardLog(inst)).filter((e) => e.type === 'keydown' && e.key === 'Tab').length > tabs || undefined, { timeout: 10000, interval: 20 });
      seen.push(await focused(inst));
    }
    return seen;
  }

  // The focus starts inside the open dialog, and Tab and Shift+Tab cycle
  // through its buttons and never leave it.
  async function assertKeyboardStaysInside(inst, what) {
    const start = await focused(inst);
    const buttons = await topDialogButtons(inst);
    const walks = {};
    for (const key of ['shift+Tab', 'Tab']) walks[key] = await walk(inst, key, buttons.length * 2);
    const show = (f) => `${f.name}${f.inDialog ? '' : ' (behind)'}`;
    const report = `${what}: focus at the start ${show(start)}; ${Object.entries(walks).map(([k, seen]) => `${k}: ${seen.map(show).join(', ')}`).join('; ')}`;
    assert.ok(start.inDialog, `the focus moves into the dialog when it opens. ${report}`);
    for (const [key, seen] of Object.entries(walks)) {
      assert.ok(seen.every((f) => f.inDialog), `${key} reaches behind the dialog. ${report}`);
      assert.deepEqual([...new Set(seen.map((f) => f.name))].sort(), [...buttons].sort(), `${key} cycles through the dialog's buttons. ${report}`);
    }
  }

  // Nothing recorded while a dialog was open reached an element behind it.
  async function assertNothingReachedBehind(inst, what) {
    const behind = (await keyboardLog(inst)).filter((e) => e.open > 0 && !e.inDialog);
    assert.deepEqual(behind, [], `${what}: events reached elements behind the dialog`);
  }

  // Closes the open dialog by `close` and clicks the language selector (at
  // `point`, found before the dialog opened) as soon as the dialog has gone:
  // the first click opens the list.
  async function clickSelectorRightAfterClosing(inst, point, close, what) {
    await close();
    await waitFor('the dialog to close', async () =>
      (await inst.browser.execute(() => !document.querySelector('[role="alertdialog"]'))) || undefined, { timeout: 30000, interval: 10 });
    await xdotool(ctx, 'mousemove', '--sync', String(point.x), String(point.y));
    await xdotool(ctx, 'click', '1');
    try {
      await (await $(inst, '[role="listbox"]')).waitForDisplayed({ timeout: 5000 });
    } catch {
      const press = (await keyboardLog(inst)).filter((e) => e.type === 'pointerdown').at(-1);
      assert.fail(`${what}: the first click on the selector right after the dialog closed did not open the list (it was pressed on ${press?.name})`);
    }
    await inst.key('Escape');
    await gone(inst, '[role="listbox"]');
  }

  test('10: the disk-space dialog keeps the keyboard; the selector opens at the first click after it closes', async () => {
    await fresh();
    const small = await Sandbox.create(ctx.work, 'small-keyboard', '300m');
    try {
      await withInstaller('disk-space-keyboard', async (inst) => {
        await recordKeyboard(inst);
        const install = await shown(inst, `button=${EN.install}`);
        const selector = await inst.screenPoint(await shown(inst, 'button[role="combobox"]'));
        await inst.click(install);
        await dialogText(inst);
        await assertKeyboardStaysInside(inst, 'disk-space dialog');
        // Enter and Space press OK, which closes the dialog; Install behind
        // it is never pressed, so the dialog does not open again.
        for (const key of ['Return', 'space']) {
          if (!(await (await $(inst, '[role="alertdialog"]')).isExisting())) {
            await inst.click(install);
            await dialogText(inst);
          }
          await inst.key(key);
          await gone(inst, '[role="alertdialog"]');
        }
        await assertNothingReachedBehind(inst, 'disk-space dialog');
        // Closed by a key, by Escape and by a click on OK, each followed at
        // once by a click on the selector.
        for (const [how, close] of [
          ['Enter', () => inst.key('Return')],
          ['Escape', () => inst.key('Escape')],
          ['OK', async () => {
            const ok = await inst.screenPoint(await dialogButton(inst, EN.ok));
            await xdotool(ctx, 'mousemove', '--sync', String(ok.x), String(ok.y), 'click', '1');
          }],
        ]) {
          await inst.click(install);
          await dialogText(inst);
          await clickSelectorRightAfterClosing(inst, selector, close, `disk-space dialog closed by ${how}`);
        }
        await inst.screenshot('config-after-keyboard');
      }, { home: freshHome('disk-space-keyboard'), sandbox: small });
    } finally {
      await small.stop();
    }
  });

  test('10: the failure dialog and the quit dialog above it keep the keyboard; Enter never reaches the title bar behind', async () => {
    await fresh();
    ctx.downloads.faults.wrongSha512 = true;
    let status;
    const inst = await launch('failure-keyboard', { home: freshHome('failure-keyboard') });
    try {
      await recordKeyboard(inst);
      await inst.click(await shown(inst, `button=${EN.install}`));
      await waitFor('the failure dialog', async () =>
        (await inst.browser.execute(() => document.querySelector('[role="alertdialog"]')?.textContent ?? '')) || undefined, { timeout: 90000 });
      await dialogButton(inst, EN.retry);
      await assertKeyboardStaysInside(inst, 'failure dialog');
      // A close request from the back end still opens the quit dialog above
      // it; that one keeps the keyboard while it is open.
      inst.signal('SIGTERM');
      await waitFor('the quit dialog above the failure dialog', async () =>
        (await inst.browser.execute(() => document.querySelectorAll('[role="alertdialog"]').length === 2)) || undefined, { timeout: 30000 });
      await waitFor('the focus in the quit dialog', async () => (await focused(inst)).inDialog || undefined, { timeout: 10000 }).catch(() => {});
      await assertKeyboardStaysInside(inst, 'quit dialog above the failure dialog');
      await inst.screenshot('quit-above-failure');
      // Continue (focused again after the even walks) goes back to the
      // failure dialog, which has the focus again.
      assert.equal((await focused(inst)).name, EN.continue);
      await inst.key('Return');
      await waitFor('the quit dialog to close', async () =>
        (await inst.browser.execute(() => document.querySelectorAll('[role="alertdialog"]').length === 1)) || undefined, { timeout: 30000 });
      await waitFor('the focus back in the failure dialog', async () => (await focused(inst)).inDialog || undefined, { timeout: 10000 }).catch(() => {});
      assert.ok((await focused(inst)).inDialog, `the focus returns into the failure dialog (it is on ${(await focused(inst)).name})`);
      // Shift+Tab from Retry reaches the dialog's own Quit, and Enter on it
      // ends the installer without a quit dialog: the title bar's close
      // button behind the dialog is never pressed.
      await walk(inst, 'shift+Tab', 1);
      assert.deepEqual(await focused(inst), { name: EN.quit, inDialog: true });
      await assertNothingReachedBehind(inst, 'failure dialog');
      await inst.key('Return');
      status = await inst.exitStatus(30000);
    } catch (error) {
      try { await inst.screenshot('failure'); } catch { /* the window may be gone */ }
      throw error;
    } finally {
      await inst.close();
    }
    assert.equal(status, 0, 'the failure dialog\'s Quit ends the installer');
  });

  test('10: the quit dialog keeps the keyboard; the selector opens at the first click after it closes', async () => {
    await fresh();
    await withInstaller('quit-keyboard', async (inst) => {
      await recordKeyboard(inst);
      const selector = await inst.screenPoint(await shown(inst, 'button[role="combobox"]'));
      await inst.click(await shown(inst, 'button[aria-label="close"]'));
      await dialogText(inst);
      await assertKeyboardStaysInside(inst, 'quit dialog');
      assert.equal((await focused(inst)).name, EN.continue);
      await inst.key('space');
      await gone(inst, '[role="alertdialog"]');
      await assertNothingReachedBehind(inst, 'quit dialog');
      for (const [how, close] of [
        ['Escape', () => inst.key('Escape')],
        ['Continue', async () => {
          const p = await inst.screenPoint(await dialogButton(inst, EN.continue));
          await xdotool(ctx, 'mousemove', '--sync', String(p.x), String(p.y), 'click', '1');
        }],
      ]) {
        await inst.click(await shown(inst, 'button[aria-label="close"]'));
        await dialogText(inst);
        await clickSelectorRightAfterClosing(inst, selector, close, `quit dialog closed by ${how}`);
      }
      assert.ok(inst.running);
    }, { home: freshHome('quit-keyboard') });
  });

  // Line breaks as the window draws them. `lineBoxes` answers, for each
  // element of `selector` in the topmost dialog (or the page), its lines:
  // their text and their left and right edges, the check box of a label
  // counted with its line.
  const lineBoxes = (inst, selector) => inst.browser.execute((sel) => {
    const top = [...document.querySelectorAll('[role="alertdialog"]')].at(-1) ?? document;
    return [...top.querySelectorAll(sel)].map((el) => {
      // Characters whose middles lie less than half a line height apart
      // share a line; a check box joins the line that its middle lies in.
      const pitch = Number.parseFloat(getComputedStyle(el).lineHeight) || Number.parseFloat(getComputedStyle(el).fontSize) * 1.2;
      const lines = [];
      const boxes = [];
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
      for (let n = walker.currentNode; n; n = walker.nextNode()) {
        if (n.nodeType === Node.ELEMENT_NODE) {
          if (n.getAttribute('role') === 'checkbox') boxes.push(n.getBoundingClientRect());
          continue;
        }
        const range = document.createRange();
        for (let i = 0; i < n.data.length; i++) {
          range.setStart(n, i);
          range.setEnd(n, i + 1);
          const r = range.getClientRects()[0];
          if (!r || (r.width === 0 && r.height === 0)) continue;
          const middle = r.top + r.height / 2;
          let line = lines.find((l) => Math.abs(l.middle - middle) < pitch / 2);
          if (!line) lines.push(line = { middle, left: r.left, right: r.right, text: '' });
          line.left = Math.min(line.left, r.left);
          line.right = Math.max(line.right, r.right);
          line.text += n.data[i];
        }
      }
      for (const b of boxes) {
        const middle = b.top + b.height / 2;
        let line = lines.find((l) => Math.abs(l.middle - middle) < pitch / 2);
        if (!line) lines.push(line = { middle, left: b.left, right: b.right, text: '' });
        line.left = Math.min(line.left, b.left);
        line.right = Math.max(line.right, b.right);
        line.text = `☑${line.text}`;
      }
      return lines.sort((a, b) => a.middle - b.middle).map((l) => ({ text: l.text.trim(), left: Math.round(l.left), right: Math.round(l.right) }));
    });
  }, selector);

  // Where a line of Japanese text ends inside a word (by the engine's own
  // word segmentation of the whole text).
  const breaksInsideWords = (inst, lines) => inst.browser.execute((texts) => {
    const whole = texts.join('');
    const ends = new Set([0]);
    for (const s of new Intl.Segmenter('ja', { granularity: 'word' }).segment(whole)) ends.add(s.index + s.segment.length);
    const inside = [];
    let at = 0;
    for (const t of texts.slice(0, -1)) {
      at += t.length;
      if (!ends.has(at)) inside.push(`${whole.slice(Math.max(0, at - 4), at)}/${whole.slice(at, at + 4)}`);
    }
    return inside;
  }, lines.map((l) => l.text));

  // No word or two left alone on the last line: it is at least half as
  // wide as the longest line.
  function assertNoShortLastLine(lines, what) {
    if (lines.length < 2) return;
    const widths = lines.map((l) => l.right - l.left);
    assert.ok(widths.at(-1) >= 0.5 * Math.max(...widths),
      `${what}: a short last line: ${lines.map((l) => l.text).join(' / ')} (${widths.join(', ')} px)`);
  }

  // A dialog's title and description: no short last line, and in Japanese
  // no line broken inside a word.
  async function assertDialogLines(inst, lang, what) {
    for (const [part, sel] of [['title', 'h1, h2, h3'], ['description', 'p']]) {
      for (const lines of await lineBoxes(inst, sel)) {
        const shown = lines.map((l) => l.text).join(' / ');
        assertNoShortLastLine(lines, `${what} in ${lang}, the ${part}`);
        if (lang === 'ja') assert.deepEqual(await breaksInsideWords(inst, lines), [], `${what} in ja: the ${part} breaks inside words: ${shown}`);
      }
    }
  }

  // Picks a language in the selector.
  async function pickLanguage(inst, code) {
    const name = LANGUAGE_NAMES[code];
    if ((await (await $(inst, 'button[role="combobox"]')).getText()) === name) return;
    await inst.click(await shown(inst, 'button[role="combobox"]'));
    const option = await $(inst, `[role="option"]=${name}`);
    await option.waitForExist({ timeout: 30000 });
    await inst.browser.execute((el) => el.scrollIntoView({ block: 'nearest' }), option);
    await inst.click(option);
    await gone(inst, '[role="listbox"]');
    await waitFor(`the page in ${code}`, async () => (await (await $(inst, 'button[role="combobox"]')).getText()) === name || undefined);
    inst.texts = texts(code);
    await shown(inst, `button=${inst.texts.install}`);
  }

  test('11: the consent row keeps its alignment in every language; its lines are balanced and centred', async () => {
    await fresh();
    const report = [];
    const faults = [];  // every language's screenshot first, then the verdict
    await withInstaller('config-lines', async (inst) => {
      for (const code of OFFERED) {
        await pickLanguage(inst, code);
        await inst.screenshot(`config-${code}`);
        const [lines] = await lineBoxes(inst, 'label');
        report.push(`${code}: ${lines.map((l) => `${l.text} [${l.left}..${l.right}]`).join(' / ')}`);
        // Every line, the check box's included, is centred in the window.
        for (const l of lines) {
          const middle = (l.left + l.right) / 2;
          if (Math.abs(middle - 300) > 3) faults.push(`${code}: the consent line "${l.text}" is not centred (${l.left}..${l.right} px)`);
        }
        try { assertNoShortLastLine(lines, `${code}, the consent row`); } catch (error) { faults.push(error.message); }
      }
    }, { home: freshHome('config-lines') });
    console.log(`# consent lines:\n# ${report.join('\n# ')}`);
    assert.deepEqual(faults, []);
  });

  test('11: the dialogs\' titles and texts break into balanced lines, Japanese ones between words (en, ja, de)', async () => {
    const faults = [];
    // Screenshots of every dialog first, then the verdict on all of them.
    const check = async (inst, lang, what) => {
      // The pointer on the dialog's first button, as a person's would be.
      const first = await inst.screenPoint(await (await shown(inst, '[role="alertdialog"]')).$('button'));
      await xdotool(ctx, 'mousemove', '--sync', String(first.x), String(first.y));
      await inst.screenshot(`${what}-${lang}`);
      try { await assertDialogLines(inst, lang, what); } catch (error) { faults.push(error.message); }
    };
    for (const lang of ['en', 'ja', 'de']) {
      await fresh();
      const small = await Sandbox.create(ctx.work, `small-lines-${lang}`, '300m');
      try {
        await withInstaller(`dialog-lines-${lang}`, async (inst) => {
          await pickLanguage(inst, lang);
          await inst.click(await shown(inst, `button=${inst.texts.install}`));
          await dialogText(inst);
          await check(inst, lang, 'disk-space');
          await inst.key('Escape');
          await gone(inst, '[role="alertdialog"]');
          await inst.click(await shown(inst, 'button[aria-label="close"]'));
          await dialogText(inst);
          await check(inst, lang, 'quit');
          await inst.click(await dialogButton(inst, inst.texts.continue));
          await gone(inst, '[role="alertdialog"]');
        }, { home: freshHome(`dialog-lines-${lang}`), sandbox: small });
      } finally {
        await small.stop();
      }
      await fresh();
      ctx.downloads.faults.manifest404.add('first').add('second');
      await withInstaller(`failure-lines-${lang}`, async (inst) => {
        await pickLanguage(inst, lang);
        await inst.click(await shown(inst, `button=${inst.texts.install}`));
        await dialogButton(inst, inst.texts.retry);
        assert.ok((await dialogText(inst)).includes(inst.texts.hint_error_step_info));
        await check(inst, lang, 'failure-info');
        ctx.downloads.faults.manifest404.clear();
        ctx.downloads.faults.cutBody = true;
        await inst.click(await dialogButton(inst, inst.texts.retry));
        await waitFor('the failure at the step "download"', async () =>
          (await inst.browser.execute(() => document.querySelector('[role="alertdialog"]')?.textContent ?? '')).includes(inst.texts.hint_error_step_download) || undefined, { timeout: 90000 });
        await check(inst, lang, 'failure-download');
      }, { home: freshHome(`failure-lines-${lang}`) });
    }
    assert.deepEqual(faults, []);
  });
});
