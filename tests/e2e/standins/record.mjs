// Shared by the stand-ins: appends one JSON line per call to
// $CORLUMO_E2E_RECORDS/<tool>.jsonl.
import fs from 'node:fs';
import path from 'node:path';

export function record(tool, extra = {}) {
  const dir = process.env.CORLUMO_E2E_RECORDS;
  const entry = { tool, args: process.argv.slice(2), cwd: process.cwd(), at: Date.now(), pid: process.pid, ...extra };
  if (dir) fs.appendFileSync(path.join(dir, `${tool}.jsonl`), `${JSON.stringify(entry)}\n`);
  return entry;
}
