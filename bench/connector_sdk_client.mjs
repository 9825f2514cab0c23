// The MCP SDK's own client doing what bench_connector_calls times through the
// engine: RUNS times a fresh Streamable HTTP session that lists the tools
// ("list") or calls tool_1 ("call"), then closes. Prints the timings in
// milliseconds as one JSON array.
//   usage: node connector_sdk_client.mjs SDK_DIR URL list|call RUNS
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [sdkDir, url, mode, runs] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(sdkDir, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

const out = [];
for (let i = 0; i < Number(runs); i++) {
  const t0 = performance.now();
  const client = new Client({ name: 'bench', version: '1' });
  const transport = new StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);
  if (mode === 'list') {
    let cursor;
    let n = 0;
    do {
      const page = await client.listTools(cursor ? { cursor } : {});
      n += page.tools.length;
      cursor = page.nextCursor;
    } while (cursor);
    if (n === 0) throw new Error('no tools');
  } else {
    await client.callTool({ name: 'tool_1', arguments: { q: 'x' } });
  }
  await transport.terminateSession().catch(() => {});
  await client.close();
  out.push(performance.now() - t0);
}
console.log(JSON.stringify(out));
