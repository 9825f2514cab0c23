// Compiles one tool definition's parameter schema with Ajv in strict mode and
// answers, for each arguments text, whether it is JSON that the schema
// accepts. Reads {"definition": ..., "arguments": [text, ...]} on stdin and
// writes a JSON array of booleans.
// Usage: node validate_args.js AJV_BUNDLE < input.json
"use strict";
const fs = require("fs");
const Ajv = require(process.argv[2]);
const ajv = new (Ajv.default || Ajv)({strict: true, strictTypes: true, strictRequired: true, allErrors: true});
const input = JSON.parse(fs.readFileSync(0, "utf8"));
const validate = ajv.compile(input.definition.function.parameters);
const out = input.arguments.map((text) => {
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return false;
  }
  return validate(value);
});
console.log(JSON.stringify(out));
