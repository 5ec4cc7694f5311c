// One start of the installer's test build inside the sandbox, driven by
// WebKitWebDriver over W3C WebDriver (reading the page) and given real input
// through the X server with xdotool (XTEST) at the elements' positions:
// this port of WebKit simulates no input for GTK 4.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { remote } from 'webdriverio';
import { start } from './processes.mjs';
import { BIN } from './sandbox.mjs';
import { Hopeless, sleep, waitFor } from './wait.mjs';

const run = promisify(execFile);
const STANDINS = path.join(BIN, '..', 'standins');
const live = new Set();

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Whether a process still runs (a zombie that nobody has reaped yet counts
// as ended).
export function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}
const alive = running;

// The environment of every start: the suite's display, its temporary home,
// temporary folder and runtime folder, the stand-ins first on PATH, no proxy.
export function installerEnv(ctx, extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/^(http|https|all|no)_proxy$/i.test(k) || /^(DBUS_|XDG_|WAYLAND|CORLUMO_)/.test(k)) continue;
    env[k] = v;
  }
  return {
    ...env,
    PATH: `${STANDINS}:${process.env.PATH}`,
    DISPLAY: ctx.display,
    GDK_BACKEND: 'x11',
    HOME: ctx.home,
    TMPDIR: ctx.tmpdir,
    XDG_RUNTIME_DIR: ctx.runtimeDir,
    LANG: 'en_US.UTF-8',
    LC_ALL: '',
    LANGUAGE: '',
    NO_AT_BRIDGE: '1',
    CORLUMO_E2E_RECORDS: ctx.records,
    CORLUMO_E2E_SANDBOX: String(ctx.sandbox.pid),
    CORLUMO_E2E_TRUSTED_CA: ctx.caFile,
    ...extra,
  };
}

export async function xdotool(ctx, ...args) {
  const { stdout } = await run('xdotool', args, { env: { ...process.env, DISPLAY: ctx.display } });
  return stdout.trim();
}

// The visible top-level window "Installer" of a process (xdotool's search
// matches any one of its conditions unless told --all: without it, any
// window called "Installer" would do).
export async function windowOf(ctx, pid, timeout = 60000) {
  return waitFor(`the window of process ${pid}`, async () => {
    if (!alive(pid)) throw new Hopeless(`process ${pid} has ended`);
    let ids;
    try {
      ids = (await xdotool(ctx, 'search', '--all', '--onlyvisible', '--pid', String(pid), '--name', '^Installer$')).split('\n').filter(Boolean);
    } catch {
      return undefined;  // none yet: xdotool exits 1
    }
    return ids[0];
  }, { timeout, interval: 200 });
}

export async function geometry(ctx, wid) {
  const text = await xdotool(ctx, 'getwindowgeometry', '--shell', wid);
  const g = Object.fromEntries(text.split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
  return { x: g.X, y: g.Y, width: g.WIDTH, height: g.HEIGHT };
}

// What a person sees of the window, frame included, from the X server; a
// window that has not drawn its page yet (fewer than `minColors` colours) is
// taken again until it has.
export async function screenshotWindow(ctx, wid, name, { minColors = 2 } = {}) {
  const file = path.join(ctx.artifacts, `${name}.png`);
  await waitFor(`the window to be drawn for ${name}`, async () => {
    const g = await geometry(ctx, wid);
    await run('import', ['-display', ctx.display, '-window', 'root', '-crop', `${g.width}x${g.height}+${g.x}+${g.y}`,
      '+repage', file]);
    const { stdout } = await run('convert', [file, '-format', '%k', 'info:']);
    return Number(stdout.trim()) >= minColors;
  }, { timeout: 30000, interval: 250 });
  return file;
}

export class Installer {
  // Starts the driver, which starts the installer as its browser.
  static async launch(ctx, { name, target = ctx.settings.installer, env = {} } = {}) {
    const port = await freePort();
    const status = path.join(ctx.work, `${name}.status`);
    fs.rmSync(status, { force: true });
    fs.rmSync(`${status}.pid`, { force: true });
    const fullEnv = installerEnv(ctx, { CORLUMO_E2E_TARGET: target, CORLUMO_E2E_STATUS: status, ...env });
    const driver = start(`WebKitWebDriver ${name}`, 'WebKitWebDriver', [`--port=${port}`, '--host=local'], {
      env: fullEnv, logPath: path.join(ctx.work, `${name}.driver.log`),
    });
    const inst = new Installer(ctx, name, driver, status);
    live.add(inst);
    try {
      await waitFor('WebKitWebDriver to listen', () => new Promise((resolve) => {
        if (!driver.alive) throw new Hopeless(`the driver ended: ${driver.log()}`);
        const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
        s.on('error', () => resolve(false));
      }), { timeout: 30000 });
      inst.browser = await remote({
        hostname: '127.0.0.1',
        port,
        logLevel: 'error',
        connectionRetryTimeout: 120000,
        connectionRetryCount: 0,
        capabilities: {
          'wdio:enforceWebDriverClassic': true,
          'webkitgtk:browserOptions': { binary: path.join(BIN, 'in-sandbox'), args: [] },
        },
      });
      inst.pid = Number(await waitFor('the installer to start', () => {
        const t = fs.existsSync(`${status}.pid`) && fs.readFileSync(`${status}.pid`, 'utf8').trim();
        return t || undefined;
      }, { timeout: 30000 }));
      inst.wid = await windowOf(ctx, inst.pid);
      await inst.waitForPage();
      await inst.calibrate();
    } catch (error) {
      await inst.close();
      throw error;
    }
    return inst;
  }

  constructor(ctx, name, driver, status) {
    this.ctx = ctx;
    this.name = name;
    this.driver = driver;
    this.statusFile = status;
    this.shots = 0;
  }

  get running() {
    return this.pid !== undefined && alive(this.pid) && !fs.existsSync(this.statusFile);
  }

  log() {
    return this.driver.log();
  }

  async waitForPage() {
    await waitFor('the page to render', () => this.browser.execute(() =>
      document.readyState === 'complete' && (document.getElementById('root')?.childElementCount ?? 0) > 0), { timeout: 60000 });
  }

  // Where the web view's top-left corner lies on the screen: the window's
  // origin from the X server plus the frame, found by moving the pointer to
  // the window's middle and reading where the page saw it.
  async calibrate() {
    const g = await geometry(this.ctx, this.wid);
    await this.browser.execute(() => {
      window.__e2ePointer = null;
      window.addEventListener('mousemove', (e) => { window.__e2ePointer = [e.clientX, e.clientY, e.isTrusted]; }, { capture: true });
    });
    const probe = async (dx) => {
      await this.browser.execute(() => { window.__e2ePointer = null; });
      await xdotool(this.ctx, 'mousemove', '--sync', String(g.x + Math.floor(g.width / 2) + dx), String(g.y + Math.floor(g.height / 2)));
      return waitFor('the page to see the pointer', async () => {
        const p = await this.browser.execute(() => window.__e2ePointer);
        return p && p[2] ? p : undefined;
      }, { timeout: 10000 });
    };
    await probe(-7);
    const [cx, cy] = await probe(0);
    this.origin = { x: g.x + Math.floor(g.width / 2) - cx, y: g.y + Math.floor(g.height / 2) - cy };
    this.frame = g;
  }

  // The element's middle on the screen.
  async screenPoint(el) {
    const r = await this.browser.getElementRect(el.elementId);
    return { x: Math.round(this.origin.x + r.x + r.width / 2), y: Math.round(this.origin.y + r.y + r.height / 2) };
  }

  async click(el, { shift = false } = {}) {
    await el.waitForDisplayed({ timeout: 30000 });
    const p = await this.screenPoint(el);
    await xdotool(this.ctx, 'mousemove', '--sync', String(p.x), String(p.y));
    if (shift) await xdotool(this.ctx, 'keydown', 'shift', 'click', '1', 'keyup', 'shift');
    else await xdotool(this.ctx, 'click', '1');
  }

  async key(name) {
    await xdotool(this.ctx, 'key', '--clearmodifiers', name);
  }

  async type(text) {
    await xdotool(this.ctx, 'type', '--delay', '40', text);
  }

  // Keeps a screenshot of the page as WebDriver renders it, and one of the
  // window as the X server shows it, both taken again (for up to 20 s) until
  // the two agree: at most 3 % of the pixels differ.
  async screenshot(label, { settleMs = 20000, tolerance = 0.03 } = {}) {
    this.shots += 1;
    const name = `${this.name}-${String(this.shots).padStart(2, '0')}-${label}`;
    const page = path.join(this.ctx.artifacts, `${name}.webdriver.png`);
    const g = this.frame;
    const dx = this.origin.x - g.x;
    const dy = this.origin.y - g.y;
    let file;
    let differing = 1;
    const deadline = Date.now() + settleMs;
    do {
      // The page's own picture is taken again too: taken while a change of
      // the page was still being painted, it may show the frame before.
      await this.browser.saveScreenshot(page);
      file = await screenshotWindow(this.ctx, this.wid, name, { minColors: 8 });
      const { stderr } = await run('compare', ['-metric', 'AE', '-fuzz', '8%',
        `${file}[600x400+${dx}+${dy}]`, page, 'null:']).catch((e) => e);
      differing = Number.parseFloat(String(stderr).trim()) / (600 * 400);
      if (!(differing > tolerance)) break;
      await sleep(250);
    } while (Date.now() < deadline);
    if (differing > tolerance) console.log(`# ${name}: the screen still differs from the page in ${(differing * 100).toFixed(1)} % of its pixels`);
    return file;
  }

  // Waits for the installer's process to end and answers its exit status.
  async exitStatus(timeout = 60000) {
    const t = await waitFor(`${this.name} to exit`, () =>
      fs.existsSync(this.statusFile) && fs.readFileSync(this.statusFile, 'utf8').trim(), { timeout });
    return Number(t);
  }

  signal(sig) {
    process.kill(this.pid, sig);
  }

  // Ends what is left: the installer, the session, the driver.
  async close() {
    if (this.pid && this.running) {
      try { process.kill(this.pid, 'SIGKILL'); } catch { /* gone */ }
      await waitFor(`${this.name} to go`, () => !alive(this.pid), { timeout: 15000 }).catch(() => {});
    }
    // With its browser gone the session cannot be deleted: the driver ends.
    await this.driver.stop(3000);
    live.delete(this);
  }
}

export async function closeAll() {
  await Promise.all([...live].map((i) => i.close()));
}

// Ends every installer that a start of the suite left running (each start
// writes its process id to <work>/<name>.status.pid): one left over would
// stay the running instance that every later start hands itself to. Answers
// the names of those it ended.
export async function endLeftovers(ctx) {
  const ended = [];
  const mounts = (pid) => { try { return fs.readlinkSync(`/proc/${pid}/ns/mnt`); } catch { return null; } };
  const ours = ctx.sandbox ? mounts(ctx.sandbox.pid) : null;
  for (const file of fs.readdirSync(ctx.work).filter((f) => f.endsWith('.status.pid'))) {
    // An installer whose exit status is written has ended: its id may be
    // another program's by now.
    if (fs.existsSync(path.join(ctx.work, file.slice(0, -'.pid'.length)))) continue;
    const pid = Number(fs.readFileSync(path.join(ctx.work, file), 'utf8').trim());
    if (!pid || !alive(pid)) continue;
    let command = '';
    try { command = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { continue; }
    // The id is another process's by now, such as a test program of the same
    // name outside the suite's mount namespace.
    if (!command.includes('corlumo-installer') || !ours || mounts(pid) !== ours) continue;
    try { process.kill(pid, 'SIGKILL'); } catch { continue; }
    await waitFor(`the leftover installer ${pid} to go`, () => !alive(pid), { timeout: 15000 }).catch(() => {});
    ended.push(file.slice(0, -'.status.pid'.length));
  }
  return ended;
}

// Node is exiting without the after hook (a signal, a crash): the installers
// are the driver's children, not ours, so they are ended here by their ids.
process.on('exit', () => {
  for (const i of live) {
    if (i.pid) { try { process.kill(i.pid, 'SIGKILL'); } catch { /* gone */ } }
  }
});
