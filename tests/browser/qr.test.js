// The panel's QR maker against matrices made by another encoder (qrencode
// 4.1.1, byte mode, level M, no margin; see fixtures/qr-reference.json).
// Encoders may pick different masks, so ours is asked for the reference's
// mask (read from its format bits) and must then match module for module.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const QR = require(path.join(__dirname, "../../orvid/ui/qr.js"));
const references = require("./fixtures/qr-reference.json");

const toRows = (m) => m.map((row) => row.map((d) => (d ? "1" : "0")).join(""));

// The mask in the reference's first format-bit copy (around the top-left finder).
function referenceMask(rows) {
  const at = (x, y) => (rows[y][x] === "1" ? 1 : 0);
  let bits = 0;
  const cells = [];
  for (let i = 0; i <= 5; i++) cells.push([8, i]);
  cells.push([8, 7], [8, 8], [7, 8]);
  for (let i = 9; i < 15; i++) cells.push([14 - i, 8]);
  cells.forEach(([x, y], i) => (bits |= at(x, y) << i));
  for (let mask = 0; mask < 8; mask++) if (QR.formatBits(mask) === bits) return mask;
  throw new Error("reference has no level-M format bits");
}

test("matches an independent encoder module for module", async (t) => {
  for (const ref of references) {
    await t.test(`${Buffer.byteLength(ref.text)} bytes`, () => {
      const mask = referenceMask(ref.rows);
      const ours = toRows(QR.encode(ref.text, { mask }));
      assert.equal(ours.length, ref.rows.length, "version");
      assert.deepEqual(ours, ref.rows);
    });
  }
});

test("picks the smallest version that holds the text", () => {
  const cases = [
    ["", 21],
    ["x".repeat(14), 21], // 14 bytes: the most version 1-M holds
    ["x".repeat(15), 25],
    ["x".repeat(213), 57], // the most version 10-M holds
  ];
  for (const [text, size] of cases) assert.equal(QR.encode(text).length, size, `${text.length} bytes`);
  assert.throws(() => QR.encode("x".repeat(214)), /too long/);
});

test("the chosen mask leaves finders, timing and format bits intact", () => {
  const m = toRows(QR.encode("http://127.0.0.1:8771/ui/app.js"));
  const n = m.length;
  const finder = ["1111111", "1000001", "1011101", "1011101", "1011101", "1000001", "1111111"];
  for (const [x0, y0] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
    assert.deepEqual(finder.map((_, i) => m[y0 + i].slice(x0, x0 + 7)), finder);
  }
  for (let i = 8; i < n - 8; i++) {
    assert.equal(m[6][i], i % 2 === 0 ? "1" : "0");
    assert.equal(m[i][6], i % 2 === 0 ? "1" : "0");
  }
  assert.equal(m[n - 8][8], "1", "dark module");
  // Both format copies agree and name level M.
  const a = [], b = [];
  for (let i = 0; i <= 5; i++) a.push(m[i][8]);
  a.push(m[7][8], m[8][8], m[8][7]);
  for (let i = 9; i < 15; i++) a.push(m[8][14 - i]);
  for (let i = 0; i < 8; i++) b.push(m[8][n - 1 - i]);
  for (let i = 8; i < 15; i++) b.push(m[n - 15 + i][8]);
  assert.deepEqual(a, b);
  const bits = a.reduce((acc, bit, i) => acc | (Number(bit) << i), 0);
  assert.ok([0, 1, 2, 3, 4, 5, 6, 7].some((mask) => QR.formatBits(mask) === bits));
});

test("toSvg draws one square per dark module", () => {
  const m = QR.encode("Plenvik");
  const dark = m.flat().filter(Boolean).length;
  const svg = QR.toSvg("Plenvik");
  assert.match(svg, /^<svg [^>]*viewBox="0 0 29 29"/);
  assert.equal((svg.match(/h1v1h-1z/g) || []).length, dark);
});
