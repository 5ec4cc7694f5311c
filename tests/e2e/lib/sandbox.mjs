// The installer's private mount namespace (bin/sandbox-hold): its root is a
// tmpfs of a given size holding /Applications and /Volumes, so nothing that
// the installer writes there reaches the machine's own folders.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { start } from './processes.mjs';
import { Hopeless, waitFor } from './wait.mjs';

const run = promisify(execFile);
export const BIN = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'bin');

export class Sandbox {
  static async create(work, name, size) {
    const root = path.join(work, `${name}-root`);
    fs.mkdirSync(root, { recursive: true });
    const proc = start(`sandbox ${name}`, 'unshare', ['-m', '--propagation', 'private',
      path.join(BIN, 'sandbox-hold'), root, size], { logPath: path.join(work, `${name}-sandbox.log`) });
    await waitFor(`the ${name} sandbox`, () => {
      if (!proc.alive) throw new Hopeless(`sandbox ended: ${proc.log()}`);
      return proc.log().includes('ready');
    }, { timeout: 30000 });
    return new Sandbox(proc, root);
  }

  constructor(proc, root) {
    this.proc = proc;
    this.pid = proc.pid;
    this.root = root;
  }

  // Runs a command inside and answers its standard output.
  async exec(command, args = [], options = {}) {
    const { stdout } = await run('nsenter', ['-t', String(this.pid), '-m', '-r', '-w', '--', command, ...args],
      { maxBuffer: 64 << 20, ...options });
    return stdout;
  }

  async exists(p) {
    try {
      await this.exec('test', ['-e', p]);
      return true;
    } catch {
      return false;
    }
  }

  async stop() {
    await this.proc.stop(2000);
    try { fs.rmdirSync(this.root); } catch { /* still a mount point only while the holder lives */ }
  }
}
