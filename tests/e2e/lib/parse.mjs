// A real Parse Server 9 on the suite's PostgreSQL, with the page's analytics
// application id; the suite reads the stored events back through its REST
// API with the master key, which only the suite knows.
import crypto from 'node:crypto';
import express from 'express';
import { ParseServer } from 'parse-server';

export const EVENT_CLASS = 'VsqEvent';

export async function startParse({ port, appId, databaseURI, logsFolder }) {
  const masterKey = crypto.randomBytes(24).toString('hex');
  const serverURL = `http://127.0.0.1:${port}/parse`;
  const server = new ParseServer({
    appId,
    masterKey,
    masterKeyIps: ['127.0.0.1', '::1'],
    databaseURI,
    serverURL,
    allowClientClassCreation: false,
    enableInsecureAuthAdapters: false,
    logLevel: 'error',
    logsFolder,
    silent: true,
    // The coming defaults, which also keeps the start quiet.
    fileUpload: { allowedFileUrlDomains: [] },
    pages: { encodePageParamHeaders: true },
    readOnlyMasterKeyIps: ['127.0.0.1', '::1'],
    requestComplexity: {
      includeDepth: 10, includeCount: 100, subqueryDepth: 10, queryDepth: 10,
      graphQLDepth: 20, graphQLFields: 200, batchRequestLimit: 100,
    },
    protectedFieldsOwnerExempt: false,
    protectedFieldsTriggerExempt: true,
    protectedFieldsSaveResponseExempt: false,
    installation: { duplicateDeviceTokenActionEnforceAuth: true },
    allowAggregationForReadOnlyMasterKey: false,
  });
  await server.start();
  const app = express();
  app.use('/parse', server.app);
  const http = await new Promise((resolve, reject) => {
    const s = app.listen(port, '127.0.0.1', () => resolve(s));
    s.on('error', reject);
  });
  const headers = { 'X-Parse-Application-Id': appId, 'X-Parse-Master-Key': masterKey, 'Content-Type': 'application/json' };
  // The class of usage events: any client holding the application id may
  // create one; reading them back needs the master key.
  const res = await fetch(`${serverURL}/schemas/${EVENT_CLASS}`, {
    method: 'POST',
    headers,
    body: JSON.stringify({
      className: EVENT_CLASS,
      classLevelPermissions: {
        create: { '*': true }, find: {}, get: {}, count: {}, update: {}, delete: {}, addField: { '*': true },
      },
    }),
  });
  if (!res.ok) throw new Error(`creating the event class failed: ${res.status} ${await res.text()}`);

  return {
    serverURL,
    // The stored events created at or after `since` (a Date), oldest first.
    async events(since = new Date(0)) {
      const where = encodeURIComponent(JSON.stringify({ createdAt: { $gte: { __type: 'Date', iso: since.toISOString() } } }));
      const r = await fetch(`${serverURL}/classes/${EVENT_CLASS}?where=${where}&order=createdAt&limit=1000`, { headers });
      if (!r.ok) throw new Error(`reading events failed: ${r.status} ${await r.text()}`);
      return (await r.json()).results;
    },
    async stop() {
      // The server's own shutdown closes the listener it is given and the
      // database connections.
      server.server = http;
      http.closeAllConnections?.();
      await server.handleShutdown();
    },
  };
}
