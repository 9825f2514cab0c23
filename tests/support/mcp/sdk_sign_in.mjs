// The MCP SDK client's OAuth against the test authorization server and its
// protected endpoint, for the sign-in benchmark: ROUNDS sign-ins, each from a
// fresh client (discovery, registration, the authorization with PKCE, the
// code exchange) to a connected session that lists the tools. The "browser"
// takes the code from the authorization's redirect. Names resolve through
// ROUTES (a JSON object host -> loopback port), trusted with CA.
//
// usage: node sdk_sign_in.mjs SDK_DIR CA ROUTES ENDPOINT ROUNDS
// Prints {"sign_in_ms": [...]} on one line.
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [sdkDir, caFile, routesText, endpoint, roundsText] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href);
const { auth } = await sdk('client/auth.js');
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');
const ca = fs.readFileSync(caFile);
const routes = JSON.parse(routesText);
const agent = new https.Agent({ ca, keepAlive: false });

// fetch over node:https with the test's routes.
function routedFetch(input, init = {}) {
  const url = new URL(typeof input === 'string' ? input : input.url ?? String(input));
  const headers = new Headers(init.headers ?? {});
  const body = init.body ? Buffer.from(typeof init.body === 'string' ? init.body : init.body.toString()) : null;
  if (body) headers.set('content-length', String(body.length));
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port: routes[url.hostname], servername: url.hostname, agent, method: init.method ?? 'GET',
      path: url.pathname + url.search, headers: { ...Object.fromEntries(headers.entries()), host: url.hostname },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const h = new Headers();
        for (const [k, v] of Object.entries(res.headers)) h.set(k, Array.isArray(v) ? v.join(', ') : v);
        const body = [204, 304].includes(res.statusCode) ? null : Buffer.concat(chunks);
        resolve(new Response(body, { status: res.statusCode, headers: h }));
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

function provider() {
  const held = {};
  return {
    held,
    get redirectUrl() { return 'http://127.0.0.1:9/callback'; },
    get clientMetadata() {
      return { client_name: 'bench', redirect_uris: ['http://127.0.0.1:9/callback'], grant_types: ['authorization_code', 'refresh_token'],
               response_types: ['code'], token_endpoint_auth_method: 'none' };
    },
    clientInformation() { return held.client; },
    saveClientInformation(c) { held.client = c; },
    tokens() { return held.tokens; },
    saveTokens(t) { held.tokens = t; },
    async redirectToAuthorization(url) {
      const answer = await routedFetch(url.href);
      const back = answer.headers.get('location');
      if (!back) throw new Error(`authorization answered ${answer.status}: ${await answer.text()} for ${url.href}`);
      held.code = new URL(back).searchParams.get('code');
    },
    state() { return 'bench-' + Math.random().toString(36).slice(2); },
    saveCodeVerifier(v) { held.verifier = v; },
    codeVerifier() { return held.verifier; },
  };
}

const times = [];
for (let i = 0; i < Number(roundsText); i++) {
  const t0 = performance.now();
  const p = provider();
  if ((await auth(p, { serverUrl: endpoint, fetchFn: routedFetch })) !== 'REDIRECT') throw new Error('no redirect');
  if ((await auth(p, { serverUrl: endpoint, authorizationCode: p.held.code, fetchFn: routedFetch })) !== 'AUTHORIZED')
    throw new Error('not authorized');
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(endpoint), { authProvider: p, fetch: routedFetch }));
  await client.listTools();
  await client.close();
  times.push(performance.now() - t0);
}
process.stdout.write(JSON.stringify({ sign_in_ms: times }) + '\n');
process.exit(0);
