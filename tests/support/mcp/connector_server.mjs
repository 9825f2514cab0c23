// A connector's MCP endpoint for tests: Streamable HTTP over TLS on
// 127.0.0.1, written on the MCP SDK (third_party/connector-mcp-sdk). It
// prints its port on its first line, serves until its standard input closes,
// and appends one JSON line per HTTP request to LOG:
//   {"http": "POST", "rpc": "tools/list", "session": "<mcp-session-id or null>", "auth": "<authorization or null>"}
//
// usage: node connector_server.mjs SDK_DIR CERT KEY CONFIG_FILE LOG
// CONFIG_FILE holds a JSON object; every knob is optional:
//   tools          number of generated tools "tool_1".."tool_N" (default 3)
//   tool_list      explicit tool records instead (sent as given, duplicates too)
//   description_bytes  pads each generated description to this many bytes
//   changed        each listing's descriptions carry a new counter ("rev N")
//   page_size      tools per tools/list page (default: all on one page)
//   cursor         "fresh" (default: "p1", "p2", ...), "repeat" (always "again"),
//                  "forever" (a new cursor on every page, tools or not),
//                  "empty" (an empty next cursor after the first page)
//   instructions   the server's instructions in its initialize answer
//   sessions       false: stateless, no mcp-session-id (default true)
//   json           true: answers as JSON bodies instead of event streams
//   delete_status  the status a DELETE gets (e.g. 405) instead of the SDK's answer
//   results        tool name -> the CallToolResult to answer (content kinds,
//                  isError, structuredContent); others answer one text item
//   raw            {"rpc": "tools/list", "events": [messages], "answer": RESULT}:
//                  that request is answered by hand as an event stream: each
//                  message as one event, then (when "answer" is given) the
//                  response with the request's id, then the stream ends
//   redirect       {"status": 302, "location": "..."}: every request to a path
//                  beginning with /redirect is answered with that redirect
//   fail           {"rpc": "initialize"|"tools/list"|"tools/call"|"*",
//                   "status": 401|500|..., "hang": true}: that request is
//                  answered with the status (401 with WWW-Authenticate:
//                  Bearer resource_metadata=...) or never answered
//   oauth          {"server": "https://...", "tokens": FILE}: a protected
//                  resource of that authorization server: its RFC 9728
//                  document under /.well-known/oauth-protected-resource, and
//                  every other request without a bearer listed in FILE (one
//                  token a line, read on each request) answered 401
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { pathToFileURL } from 'node:url';

const [sdkDir, certFile, keyFile, configFile, logFile] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Server } = await sdk('server/index.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { ListToolsRequestSchema, CallToolRequestSchema } = await sdk('types.js');

const config = JSON.parse(fs.readFileSync(configFile, 'utf8'));
let listings = 0;

function allTools() {
  if (config.tool_list) return config.tool_list;
  const n = config.tools ?? 3;
  const rev = config.changed ? ` rev ${listings}` : '';
  const out = [];
  for (let i = 1; i <= n; i++) {
    let description = `Tool number ${i}${rev}`;
    if (config.description_bytes) description = description.padEnd(config.description_bytes, 'x');
    out.push({ name: `tool_${i}`, description, inputSchema: { type: 'object', properties: {} } });
  }
  return out;
}

function page(cursor) {
  const tools = allTools();
  const size = config.page_size ?? Math.max(tools.length, 1);
  const index = cursor ? Number(String(cursor).replace(/^p/, '')) || 0 : 0;
  const slice = tools.slice(index * size, (index + 1) * size);
  const more = (index + 1) * size < tools.length;
  const kind = config.cursor ?? 'fresh';
  const result = { tools: slice };
  if (kind === 'forever') result.nextCursor = `p${index + 1}`;
  else if (kind === 'repeat' && more) result.nextCursor = 'again';
  else if (kind === 'empty' && more) result.nextCursor = '';
  else if (more) result.nextCursor = `p${index + 1}`;
  return result;
}

function newServer() {
  const options = { capabilities: { tools: {} } };
  if (config.instructions !== undefined) options.instructions = config.instructions;
  const server = new Server({ name: 'connector-test', version: '1.0.0' }, options);
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    listings++;
    return page(request.params?.cursor);
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const { name, arguments: args } = request.params;
    const answer = config.results?.[name];
    if (answer) return answer;
    return { content: [{ type: 'text', text: `called ${name} with ${JSON.stringify(args ?? {})}` }] };
  });
  return server;
}

async function newTransport(stateful) {
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: stateful ? () => randomUUID() : undefined,
    enableJsonResponse: !!config.json,
    onsessioninitialized: (id) => sessions.set(id, transport),
  });
  await newServer().connect(transport);
  return transport;
}

const sessions = new Map();
const log = fs.openSync(logFile, 'a');

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

const httpServer = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, async (req, res) => {
  const text = await readBody(req);
  let body;
  try {
    body = text ? JSON.parse(text) : undefined;
  } catch {
    body = undefined;
  }
  const rpc = body && !Array.isArray(body) ? body.method ?? null : null;
  const session = req.headers['mcp-session-id'] ?? null;
  fs.writeSync(log, JSON.stringify({ http: req.method, rpc, session, auth: req.headers.authorization ?? null }) + '\n');

  if (config.oauth) {
    const origin = `https://${req.headers.host}`;
    if (req.url.startsWith('/.well-known/oauth-protected-resource')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ resource: `${origin}/mcp`, authorization_servers: [config.oauth.server] }));
      return;
    }
    let issued = [];
    try {
      issued = fs.readFileSync(config.oauth.tokens, 'utf8').split('\n').filter((t) => t);
    } catch {}
    const auth = req.headers.authorization ?? '';
    if (!auth.startsWith('Bearer ') || !issued.includes(auth.slice(7))) {
      res.writeHead(401, { 'WWW-Authenticate': `Bearer resource_metadata="${origin}/.well-known/oauth-protected-resource/mcp"` }).end();
      return;
    }
  }
  if (config.redirect && req.url.startsWith('/redirect')) {
    res.writeHead(config.redirect.status, { Location: config.redirect.location }).end();
    return;
  }
  const fail = config.fail;
  if (fail && (fail.rpc === '*' || fail.rpc === rpc)) {
    if (fail.hang) return; // the connection stays open, unanswered
    const headers = {};
    if (fail.status === 401)
      headers['WWW-Authenticate'] = `Bearer resource_metadata="https://${req.headers.host}/.well-known/oauth-protected-resource"`;
    res.writeHead(fail.status, headers).end();
    return;
  }
  const raw = config.raw;
  if (raw && raw.rpc === rpc) {
    const headers = { 'Content-Type': 'text/event-stream' };
    if (session) headers['mcp-session-id'] = session;
    res.writeHead(200, headers);
    for (const m of raw.events ?? []) res.write(`data: ${JSON.stringify(m)}\n\n`);
    if (raw.answer !== undefined) res.write(`data: ${JSON.stringify({ jsonrpc: '2.0', id: body.id, result: raw.answer })}\n\n`);
    res.end();
    return;
  }
  if (req.method === 'DELETE' && config.delete_status) {
    res.writeHead(config.delete_status).end();
    return;
  }
  const stateful = config.sessions ?? true;
  let transport;
  if (!stateful) transport = await newTransport(false);
  else if (session) transport = sessions.get(session);
  else if (rpc === 'initialize') transport = await newTransport(true);
  if (!transport) {
    res.writeHead(404).end();
    return;
  }
  await transport.handleRequest(req, res, body);
});

httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
