// Fills the expected ids into tests/fixtures/tokenizers/*.expected.json by
// running every input through the tokenizer format's reference encoder (the
// npm package "tokenizers", installed in a scratch folder outside the
// repository; it is never a dependency of the program):
//
//   mkdir -p /tmp/tokref && (cd /tmp/tokref && npm install tokenizers@0.23.2)
//   NODE_PATH=/tmp/tokref/node_modules node tools/tokenizer_goldens/make_expected.js
//
// For each text: "ids" with the special tokens, "ids_plain" without them, and
// "ids_fixed" with truncation and padding to max_length as the embedding
// runner sets them (pad id of "<pad>", else 0).
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('tokenizers');

const dir = path.join(__dirname, '..', '..', 'tests', 'fixtures', 'tokenizers');

async function encodeAll(tokenizer, texts, maxLength) {
  const results = [];
  for (const text of texts) {
    const ids = (await tokenizer.encode(text, null, { addSpecialTokens: true })).getIds();
    const idsPlain = (await tokenizer.encode(text, null, { addSpecialTokens: false })).getIds();
    results.push({ text, ids, ids_plain: idsPlain });
  }
  let pad = tokenizer.tokenToId('<pad>');
  if (pad === null || pad === undefined) pad = 0;
  tokenizer.setTruncation(maxLength, { strategy: 'LongestFirst', direction: 'right', stride: 0 });
  tokenizer.setPadding({ maxLength, direction: 'right', padId: pad, padTypeId: 0, padToken: '<pad>' });
  for (const r of results) r.ids_fixed = (await tokenizer.encode(r.text, null, { addSpecialTokens: true })).getIds();
  return results;
}

(async () => {
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.expected.json')).sort()) {
    const full = path.join(dir, file);
    const data = JSON.parse(fs.readFileSync(full, 'utf8'));
    if (file === 'components.expected.json') {
      for (const c of data.cases) {
        const definition = { ...c.tokenizer, model: data.models[c.model] };
        const tokenizer = Tokenizer.fromString(JSON.stringify(definition));
        const results = await encodeAll(tokenizer, data.inputs, c.max_length);
        c.expected = results.map(({ ids, ids_plain, ids_fixed }) => ({ ids, ids_plain, ids_fixed }));
      }
    } else {
      const family = file.replace('.expected.json', '');
      const definition = data.tokenizer_path
        ? path.join(dir, '..', data.tokenizer_path)
        : path.join(dir, family + '.tokenizer.json');
      const tokenizer = Tokenizer.fromFile(definition);
      data.cases = await encodeAll(tokenizer, data.cases.map((c) => c.text), data.max_length);
    }
    fs.writeFileSync(full, JSON.stringify(data) + '\n');
    console.log('wrote', file);
  }
})().catch((e) => { console.error(e); process.exit(1); });
