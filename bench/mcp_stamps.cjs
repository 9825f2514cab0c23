// Preloaded into the benchmark's MCP server (node --require): appends, on the
// monotonic clock the engine's steady_clock reads, when each tools/call
// arrives on stdin ("in NS") and when its result leaves on stdout ("out NS"),
// to the file named by TARN_BENCH_STAMPS. The stream's mode is left alone.
const fs = require("fs");
const fd = fs.openSync(process.env.TARN_BENCH_STAMPS, "a");
const stamp = (what) => fs.writeSync(fd, `${what} ${process.hrtime.bigint()}\n`);
const emit = process.stdin.emit;
process.stdin.emit = function (event, chunk, ...rest) {
  if (event === "data" && String(chunk).includes('"tools/call"')) stamp("in");
  return emit.call(this, event, chunk, ...rest);
};
const write = process.stdout.write;
process.stdout.write = function (chunk, ...rest) {
  const out = write.call(this, chunk, ...rest);
  if (String(chunk).includes('"result":{"content"')) stamp("out");
  return out;
};
