// Compiles the parameter schema of every tool definition in the given JSON
// files with Ajv in strict mode (unknown keywords, keywords that do not fit
// the type and required names without a property all fail).
// Usage: node compile_tools.js AJV_BUNDLE FILE...
"use strict";
const fs = require("fs");
const Ajv = require(process.argv[2]);
const ajv = new (Ajv.default || Ajv)({strict: true, strictTypes: true, strictRequired: true, allErrors: true});
let count = 0;
for (const file of process.argv.slice(3)) {
  const value = JSON.parse(fs.readFileSync(file, "utf8"));
  for (const def of Array.isArray(value) ? value : [value]) {
    try {
      ajv.compile(def.function.parameters);
    } catch (e) {
      console.error(`${file}: ${def.function && def.function.name}: ${e.message}`);
      process.exit(1);
    }
    count++;
  }
}
console.log(`compiled ${count}`);
