// A virtual X server of the suite's own, on a display number it picks itself.
import path from 'node:path';
import { start } from './processes.mjs';

export async function startDisplay(work) {
  const proc = start('Xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    logPath: path.join(work, 'xvfb.log'),
    extraPipe: true,
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not name its display within 30 s')), 30000);
    proc.child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    proc.exited.then(() => reject(new Error(`Xvfb ended early: ${proc.log()}`)));
  });
  return { proc, display };
}
