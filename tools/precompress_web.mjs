// Writes a Brotli (.br) and a gzip (.gz) sibling beside each compressible
// file of the built UI, once, so that the service never compresses a file
// per request. A sibling is rewritten only when missing or older than its
// file; small files are left alone.
//   node tools/precompress_web.mjs web/dist/client
import { readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const COMPRESSIBLE = /\.(html|js|mjs|css|json|map|webmanifest|svg|txt|wasm)$/i;
const MIN_BYTES = 512;

function* files(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* files(path);
    else if (entry.isFile()) yield path;
  }
}

function stale(file, sibling) {
  try {
    return statSync(sibling).mtimeMs < statSync(file).mtimeMs;
  } catch {
    return true;
  }
}

const root = process.argv[2];
if (!root) {
  console.error("usage: node tools/precompress_web.mjs <built UI folder>");
  process.exit(2);
}
let written = 0;
for (const file of files(root)) {
  if (!COMPRESSIBLE.test(file) || statSync(file).size < MIN_BYTES) continue;
  const data = readFileSync(file);
  if (stale(file, file + ".br")) {
    writeFileSync(
      file + ".br",
      brotliCompressSync(data, {
        params: {
          [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
          [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
        },
      }),
    );
    written++;
  }
  if (stale(file, file + ".gz")) {
    writeFileSync(file + ".gz", gzipSync(data, { level: 9 }));
    written++;
  }
}
console.log(`precompress_web: ${written} sibling file(s) written under ${root}`);
