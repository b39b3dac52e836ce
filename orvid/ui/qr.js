// A small QR-code maker for the panel: byte mode, error correction level M,
// versions 1 to 10 (up to 213 bytes of text), the lowest-penalty mask.
// window.QR.encode(text) gives the module matrix (rows of booleans, true =
// dark); window.QR.toSvg(text) gives an SVG drawing with a four-module margin.
(function (root) {
  "use strict";

  // Level M per version: [error-correction bytes per block, [blocks, data bytes per block]...]
  const BLOCKS_M = [
    null,
    [10, [1, 16]],
    [16, [1, 28]],
    [26, [1, 44]],
    [18, [2, 32]],
    [24, [2, 43]],
    [16, [4, 27]],
    [18, [4, 31]],
    [22, [2, 38], [2, 39]],
    [22, [3, 36], [2, 37]],
    [26, [4, 43], [1, 44]],
  ];
  const ALIGN = [null, [], [6, 18], [6, 22], [6, 26], [6, 30], [6, 34],
    [6, 22, 38], [6, 24, 42], [6, 26, 46], [6, 28, 50]];
  const LEVEL_M_BITS = 0; // format-information code of level M
  const MAX_VERSION = 10;

  // --- arithmetic in GF(256) with the QR polynomial x^8+x^4+x^3+x^2+1 ---
  function gfMul(x, y) {
    let z = 0;
    for (let i = 7; i >= 0; i--) {
      z = (z << 1) ^ ((z >>> 7) * 0x11d);
      z ^= ((y >>> i) & 1) * x;
    }
    return z & 0xff;
  }

  // Coefficients of the generator polynomial of `degree`, highest first, leading 1 dropped.
  function rsDivisor(degree) {
    const result = new Array(degree).fill(0);
    result[degree - 1] = 1;
    let root = 1;
    for (let i = 0; i < degree; i++) {
      for (let j = 0; j < degree; j++) {
        result[j] = gfMul(result[j], root);
        if (j + 1 < degree) result[j] ^= result[j + 1];
      }
      root = gfMul(root, 2);
    }
    return result;
  }

  function rsRemainder(data, divisor) {
    const result = new Array(divisor.length).fill(0);
    for (const b of data) {
      const factor = b ^ result.shift();
      result.push(0);
      for (let i = 0; i < divisor.length; i++) result[i] ^= gfMul(divisor[i], factor);
    }
    return result;
  }

  function utf8(text) {
    return Array.from(new TextEncoder().encode(text));
  }

  function dataCapacity(version) {
    const [, ...groups] = BLOCKS_M[version];
    return groups.reduce((sum, [n, k]) => sum + n * k, 0);
  }

  function pickVersion(byteCount) {
    for (let v = 1; v <= MAX_VERSION; v++) {
      const countBits = v < 10 ? 8 : 16;
      if (4 + countBits + 8 * byteCount <= 8 * dataCapacity(v)) return v;
    }
    throw new Error("Text too long for a QR code (" + byteCount + " bytes)");
  }

  // Mode, count, data, terminator and padding: the data codewords.
  function dataCodewords(bytes, version) {
    const capacity = dataCapacity(version);
    const bits = [];
    const put = (value, len) => {
      for (let i = len - 1; i >= 0; i--) bits.push((value >>> i) & 1);
    };
    put(0b0100, 4);
    put(bytes.length, version < 10 ? 8 : 16);
    for (const b of bytes) put(b, 8);
    put(0, Math.min(4, capacity * 8 - bits.length));
    while (bits.length % 8) bits.push(0);
    const words = [];
    for (let i = 0; i < bits.length; i += 8) {
      let w = 0;
      for (let j = 0; j < 8; j++) w = (w << 1) | bits[i + j];
      words.push(w);
    }
    for (let pad = 0xec; words.length < capacity; pad ^= 0xec ^ 0x11) words.push(pad);
    return words;
  }

  // Splits into blocks, adds error correction, interleaves.
  function finalCodewords(data, version) {
    const [ecLen, ...groups] = BLOCKS_M[version];
    const divisor = rsDivisor(ecLen);
    const blocks = [];
    let at = 0;
    for (const [count, size] of groups) {
      for (let i = 0; i < count; i++) {
        const d = data.slice(at, at + size);
        at += size;
        blocks.push({ data: d, ec: rsRemainder(d, divisor) });
      }
    }
    const out = [];
    const longest = Math.max(...blocks.map((b) => b.data.length));
    for (let i = 0; i < longest; i++) {
      for (const b of blocks) if (i < b.data.length) out.push(b.data[i]);
    }
    for (let i = 0; i < ecLen; i++) for (const b of blocks) out.push(b.ec[i]);
    return out;
  }

  const MASKS = [
    (x, y) => (x + y) % 2 === 0,
    (x, y) => y % 2 === 0,
    (x) => x % 3 === 0,
    (x, y) => (x + y) % 3 === 0,
    (x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0,
    (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
    (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
    (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
  ];

  function formatBits(mask) {
    const data = (LEVEL_M_BITS << 3) | mask;
    let rem = data;
    for (let i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
    return ((data << 10) | rem) ^ 0x5412;
  }

  function versionBits(version) {
    let rem = version;
    for (let i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
    return (version << 12) | rem;
  }

  class Grid {
    constructor(version) {
      this.size = version * 4 + 17;
      this.dark = Array.from({ length: this.size }, () => new Array(this.size).fill(false));
      this.fixed = Array.from({ length: this.size }, () => new Array(this.size).fill(false));
    }
    set(x, y, dark) {
      this.dark[y][x] = dark;
      this.fixed[y][x] = true;
    }
  }

  function drawFunctionPatterns(g, version) {
    const size = g.size;
    for (let i = 0; i < size; i++) {
      g.set(6, i, i % 2 === 0);
      g.set(i, 6, i % 2 === 0);
    }
    for (const [cx, cy] of [[3, 3], [size - 4, 3], [3, size - 4]]) {
      for (let dy = -4; dy <= 4; dy++) {
        for (let dx = -4; dx <= 4; dx++) {
          const x = cx + dx, y = cy + dy;
          if (x < 0 || y < 0 || x >= size || y >= size) continue;
          const dist = Math.max(Math.abs(dx), Math.abs(dy));
          g.set(x, y, dist !== 2 && dist !== 4);
        }
      }
    }
    const pos = ALIGN[version];
    const last = pos.length - 1;
    for (let i = 0; i <= last; i++) {
      for (let j = 0; j <= last; j++) {
        if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) continue;
        for (let dy = -2; dy <= 2; dy++) {
          for (let dx = -2; dx <= 2; dx++) {
            g.set(pos[i] + dx, pos[j] + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
          }
        }
      }
    }
    drawFormat(g, 0); // reserves the area; redrawn with the chosen mask
    if (version >= 7) {
      const bits = versionBits(version);
      for (let i = 0; i < 18; i++) {
        const bit = ((bits >>> i) & 1) === 1;
        const a = size - 11 + (i % 3), b = Math.floor(i / 3);
        g.set(a, b, bit);
        g.set(b, a, bit);
      }
    }
  }

  function drawFormat(g, mask) {
    const size = g.size;
    const bits = formatBits(mask);
    const bit = (i) => ((bits >>> i) & 1) === 1;
    for (let i = 0; i <= 5; i++) g.set(8, i, bit(i));
    g.set(8, 7, bit(6));
    g.set(8, 8, bit(7));
    g.set(7, 8, bit(8));
    for (let i = 9; i < 15; i++) g.set(14 - i, 8, bit(i));
    for (let i = 0; i < 8; i++) g.set(size - 1 - i, 8, bit(i));
    for (let i = 8; i < 15; i++) g.set(8, size - 15 + i, bit(i));
    g.set(8, size - 8, true); // the dark module
  }

  function drawCodewords(g, words) {
    const size = g.size;
    let i = 0;
    for (let right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5; // skip the vertical timing column
      const upward = ((right + 1) & 2) === 0;
      for (let vert = 0; vert < size; vert++) {
        for (let j = 0; j < 2; j++) {
          const x = right - j;
          const y = upward ? size - 1 - vert : vert;
          if (g.fixed[y][x]) continue;
          if (i < words.length * 8) {
            g.dark[y][x] = ((words[i >>> 3] >>> (7 - (i & 7))) & 1) === 1;
            i++;
          }
        }
      }
    }
  }

  function applyMask(g, mask) {
    const f = MASKS[mask];
    for (let y = 0; y < g.size; y++) {
      for (let x = 0; x < g.size; x++) {
        if (!g.fixed[y][x] && f(x, y)) g.dark[y][x] = !g.dark[y][x];
      }
    }
  }

  // The standard's four penalty rules; lower is easier to read.
  function penalty(m) {
    const size = m.length;
    let score = 0;
    const line = (get) => {
      let run = 1;
      for (let i = 1; i <= size; i++) {
        if (i < size && get(i) === get(i - 1)) {
          run++;
        } else {
          if (run >= 5) score += 3 + (run - 5);
          run = 1;
        }
      }
      // 1:1:3:1:1 finder look-alikes with four light modules on one side
      const seqA = [1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0];
      const seqB = [0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1];
      for (let i = 0; i + 11 <= size; i++) {
        let a = true, b = true;
        for (let k = 0; k < 11; k++) {
          const v = get(i + k) ? 1 : 0;
          if (v !== seqA[k]) a = false;
          if (v !== seqB[k]) b = false;
        }
        if (a) score += 40;
        if (b) score += 40;
      }
    };
    for (let y = 0; y < size; y++) line((x) => m[y][x]);
    for (let x = 0; x < size; x++) line((y) => m[y][x]);
    for (let y = 0; y + 1 < size; y++) {
      for (let x = 0; x + 1 < size; x++) {
        const c = m[y][x];
        if (c === m[y][x + 1] && c === m[y + 1][x] && c === m[y + 1][x + 1]) score += 3;
      }
    }
    let darkCount = 0;
    for (const row of m) for (const c of row) if (c) darkCount++;
    const total = size * size;
    const k = Math.ceil(Math.abs(darkCount * 20 - total * 10) / total) - 1;
    score += Math.max(0, k) * 10;
    return score;
  }

  // options.mask forces one of the eight masks (for checking against other encoders).
  function encode(text, options = {}) {
    const bytes = utf8(String(text));
    const version = options.version || pickVersion(bytes.length);
    if (version < pickVersion(bytes.length)) throw new Error("Text too long for version " + version);
    const words = finalCodewords(dataCodewords(bytes, version), version);
    const build = (mask) => {
      const g = new Grid(version);
      drawFunctionPatterns(g, version);
      drawCodewords(g, words);
      applyMask(g, mask);
      drawFormat(g, mask);
      return g.dark;
    };
    if (options.mask !== undefined) return build(options.mask);
    let best = null, bestScore = Infinity;
    for (let mask = 0; mask < 8; mask++) {
      const m = build(mask);
      const s = penalty(m);
      if (s < bestScore) {
        best = m;
        bestScore = s;
      }
    }
    return best;
  }

  function toSvg(text, options = {}) {
    const m = encode(text, options);
    const margin = 4;
    const n = m.length + margin * 2;
    let path = "";
    m.forEach((row, y) => row.forEach((dark, x) => {
      if (dark) path += "M" + (x + margin) + "," + (y + margin) + "h1v1h-1z";
    }));
    return '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' + n + " " + n +
      '" shape-rendering="crispEdges" role="img"><rect width="100%" height="100%" fill="#fff"/>' +
      '<path d="' + path + '" fill="#000"/></svg>';
  }

  const api = { encode, toSvg, formatBits, versionBits, MAX_VERSION };
  if (typeof module !== "undefined" && module.exports) module.exports = api;
  if (root) root.QR = api;
})(typeof window !== "undefined" ? window : null);
