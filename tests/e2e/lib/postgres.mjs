// A PostgreSQL 15 cluster of the suite's own (Debian's server binaries), in
// the suite's temporary folder, listening on 127.0.0.1 only, with its own
// role and database. Root runs the server as the postgres user.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { start } from './processes.mjs';
import { Hopeless, waitFor } from './wait.mjs';

const run = promisify(execFile);
const BIN = '/usr/lib/postgresql/15/bin';

function asServerUser(command, args) {
  if (process.getuid() !== 0) return [command, args];
  return ['setpriv', ['--reuid=postgres', '--regid=postgres', '--init-groups', '--', command, ...args]];
}

export async function startPostgres(work, port) {
  const dir = path.join(work, 'postgres');
  const data = path.join(dir, 'data');
  const sockets = path.join(dir, 'sockets');
  fs.mkdirSync(sockets, { recursive: true });
  if (process.getuid() === 0) {
    await run('chown', ['-R', 'postgres:postgres', dir]);
    fs.chmodSync(work, 0o755);
  }
  const password = crypto.randomBytes(18).toString('hex');
  const pwfile = path.join(dir, 'superuser-password');
  fs.writeFileSync(pwfile, `${password}\n`, { mode: 0o600 });
  if (process.getuid() === 0) await run('chown', ['postgres:postgres', pwfile]);
  const [initCmd, initArgs] = asServerUser(path.join(BIN, 'initdb'),
    ['-D', data, '-U', 'e2e_admin', '--auth=scram-sha-256', `--pwfile=${pwfile}`, '-E', 'UTF8', '--locale=C.UTF-8']);
  await run(initCmd, initArgs, { maxBuffer: 16 << 20 });
  fs.rmSync(pwfile);

  const [cmd, args] = asServerUser(path.join(BIN, 'postgres'),
    ['-D', data, '-p', String(port), '-k', sockets, '-c', 'listen_addresses=127.0.0.1',
      '-c', 'fsync=off', '-c', 'synchronous_commit=off', '-c', 'full_page_writes=off']);
  const proc = start('postgres', cmd, args, { logPath: path.join(work, 'postgres.log') });
  const env = { ...process.env, PGPASSWORD: password };
  const psql = (sql, db = 'postgres') => run('psql', ['-h', '127.0.0.1', '-p', String(port), '-U', 'e2e_admin',
    '-d', db, '-v', 'ON_ERROR_STOP=1', '-qAt', '-c', sql], { env });
  await waitFor('PostgreSQL to accept connections', async () => {
    if (!proc.alive) throw new Hopeless(`postgres ended: ${proc.log()}`);
    await psql('select 1');
    return true;
  }, { timeout: 60000, interval: 250 });

  // The analytics server's own role and database.
  const role = 'corlumo_analytics';
  const rolePassword = crypto.randomBytes(18).toString('hex');
  await psql(`create role ${role} login password '${rolePassword}'`);
  await psql(`create database corlumo_analytics owner ${role}`);
  return {
    proc,
    uri: `postgres://${role}:${rolePassword}@127.0.0.1:${port}/corlumo_analytics`,
    async stop() {
      // Once the analytics server's connections are gone (a connection that
      // the shutdown ended would be an error in the suite's process), a
      // "fast" shutdown on SIGINT; the suite's stopAll ends it otherwise.
      await waitFor('the analytics connections to close', async () =>
        (await psql(`select count(*) from pg_stat_activity where usename = '${role}'`)).stdout.trim() === '0',
      { timeout: 10000, interval: 200 }).catch(() => {});
      if (proc.alive) {
        try { process.kill(proc.pid, 'SIGINT'); } catch { /* gone */ }
        await Promise.race([proc.exited, new Promise((r) => setTimeout(r, 10000))]);
      }
      await proc.stop(2000);
    },
  };
}
