// Validates an OpenAPI document with the validator installed in .tools/ by
// scripts/install-node-tools.
// usage: node validate.cjs TOOLS_DIR DOCUMENT
'use strict';

const path = require('path');

const [toolsDir, document] = process.argv.slice(2);
if (!toolsDir || !document) {
  console.error('usage: node validate.cjs TOOLS_DIR DOCUMENT');
  process.exit(2);
}

let SwaggerParser;
try {
  SwaggerParser = require(path.join(toolsDir, 'node_modules', '@apidevtools', 'swagger-parser'));
} catch (error) {
  console.error(`the OpenAPI validator is not installed in ${toolsDir}: run scripts/install-node-tools (${error.message})`);
  process.exit(1);
}

SwaggerParser.validate(document)
  .then((api) => {
    console.log(`${document}: valid OpenAPI ${api.openapi}`);
  })
  .catch((error) => {
    console.error(`${document}: ${error.message}`);
    process.exit(1);
  });
