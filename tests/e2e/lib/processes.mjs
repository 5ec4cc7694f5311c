// Every process the suite starts goes through `start`, so that `stopAll`
// (run by the suite's `after` hook and again when node exits) ends each one
// of them by its id, also when a test failed half-way.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const running = new Set();

export class Proc {
  constructor(name, child, logPath) {
    this.name = name;
    this.child = child;
    this.pid = child.pid;
    this.logPath = logPath;
    this.exitCode = undefined;
    this.signal = undefined;
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exitCode = code;
        this.signal = signal;
        running.delete(this);
        resolve({ code, signal });
      });
      child.on('error', (error) => {
        this.error = error;
        running.delete(this);
        resolve({ code: null, signal: null, error });
      });
    });
  }

  get alive() {
    return this.exitCode === undefined && this.signal === undefined && !this.error;
  }

  log() {
    try {
      return fs.readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  // SIGTERM, then SIGKILL after `graceMs`.
  async stop(graceMs = 5000) {
    if (!this.alive) return this.exited;
    try { process.kill(this.pid, 'SIGTERM'); } catch { /* already gone */ }
    const timer = setTimeout(() => {
      try { process.kill(this.pid, 'SIGKILL'); } catch { /* already gone */ }
    }, graceMs);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }

  kill() {
    if (!this.alive) return;
    try { process.kill(this.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}

// Starts a program with its output in `logPath`. `options.stdio3` opens a
// fourth pipe (for Xvfb's -displayfd).
export function start(name, command, args, { env, cwd, logPath, extraPipe = false } = {}) {
  const out = fs.openSync(logPath, 'a');
  const stdio = ['ignore', out, out];
  if (extraPipe) stdio.push('pipe');
  const child = spawn(command, args, { env: env ?? process.env, cwd, stdio });
  fs.closeSync(out);
  const proc = new Proc(name, child, logPath);
  running.add(proc);
  return proc;
}

export async function stopAll() {
  const all = [...running].reverse();
  await Promise.all(all.map((p) => p.stop(3000)));
}

// The last resort: node is exiting, nothing can be awaited any more.
process.on('exit', () => {
  for (const p of running) p.kill();
});
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    for (const p of running) p.kill();
    process.exit(128 + ({ SIGINT: 2, SIGTERM: 15, SIGHUP: 1 })[sig]);
  });
}
