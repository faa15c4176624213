// The Ajv side of the thing-schema comparison: validations per second of one document against
// one draft-07 schema, stopping at the first error and collecting all errors.
//
// Usage: node ajv_bench.js NODE_MODULES SCHEMA.json DOCUMENT.json SECONDS
// Prints "first-error <rate> valid <bool>" and "all-errors <rate> valid <bool>".
"use strict";
const fs = require("fs");
const path = require("path");

const [modules, schemaPath, documentPath, seconds] = process.argv.slice(2);
const Ajv = require(path.join(modules, "ajv"));
const schema = JSON.parse(fs.readFileSync(schemaPath, "utf8"));
const document = JSON.parse(fs.readFileSync(documentPath, "utf8"));

// Five rounds of SECONDS / 5; the rate of the best round, as the C++ side measures it.
function rate(allErrors) {
  // Our schemas carry the keyword "input" beside an action's schema, which strict mode refuses.
  const validate = new Ajv({ allErrors, strict: false }).compile(schema);
  const valid = validate(document);
  const budget = (Number(seconds) * 1e9) / 5;
  let best = 0;
  for (let round = 0; round < 5; round++) {
    let count = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    while (elapsed < budget) {
      for (let i = 0; i < 1000; i++) validate(document);
      count += 1000;
      elapsed = Number(process.hrtime.bigint() - start);
    }
    best = Math.max(best, count / (elapsed / 1e9));
  }
  return { rate: best, valid };
}

for (const [name, all] of [["first-error", false], ["all-errors", true]]) {
  const r = rate(all);
  console.log(`${name} ${r.rate.toFixed(0)} valid ${r.valid}`);
}
