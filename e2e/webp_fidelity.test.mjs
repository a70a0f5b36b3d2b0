// WebP conversion through the real binary and codec programs keeps what the
// photo looks like: a photo stored turned (EXIF orientation 6) comes out
// upright in its pixels, since browsers ignore EXIF orientation in a WebP,
// with its EXIF kept and saying orientation 1; the colour profile of a JPEG
// (APP2) or a PNG (iCCP) comes out byte for byte as the WebP's ICCP chunk.
// CompressSync keeps the source format whatever the options say, so its
// JPEG result keeps the orientation tag and the profile as they were.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { inflateSync } from "node:zlib";

import { connectClient, create, pb, scratchDir, startService } from "./lib/service.mjs";
import { binary, Status, subscribed } from "./lib/tasks.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const fixtures = path.resolve(here, "../testdata/webp");
const corpus = path.resolve(here, "../../shared/corpus");

const PORTRAIT = "portrait_orient6_generic_rgb.jpg"; // 450x600 stored, shown 600x450
const GRAPHIC = "graphic_orient6_generic_rgb.jpg"; // 120x90 stored, shown 90x120
const TINY = "tiny_canon_40d_100x68.jpg"; // upright, sRGB profile
const PNG = "rgb_iccp_text.png"; // 32x32, iCCP

// ---- what the files hold ----

// The marker segments of a JPEG up to its scan.
function jpegSegments(buf) {
  assert.equal(buf.readUInt16BE(0), 0xffd8, "JPEG SOI");
  const segs = [];
  for (let at = 2; at + 4 <= buf.length && buf[at] === 0xff; ) {
    const marker = buf[at + 1];
    const end = at + 2 + buf.readUInt16BE(at + 2);
    segs.push({ marker, data: buf.subarray(at + 4, end) });
    if (marker === 0xda) break;
    at = end;
  }
  return segs;
}

// A JPEG's ICC profile, its APP2 pieces joined in sequence order.
function jpegIcc(buf) {
  const pieces = jpegSegments(buf)
    .filter((s) => s.marker === 0xe2 && s.data.subarray(0, 12).toString("latin1") === "ICC_PROFILE\0")
    .sort((a, b) => a.data[12] - b.data[12]);
  return pieces.length ? Buffer.concat(pieces.map((p) => p.data.subarray(14))) : null;
}

// A JPEG's EXIF TIFF block.
function jpegExif(buf) {
  const s = jpegSegments(buf).find((x) => x.marker === 0xe1 && x.data.subarray(0, 6).toString("latin1") === "Exif\0\0");
  return s ? s.data.subarray(6) : null;
}

// The frame size of a JPEG as stored.
function jpegSize(buf) {
  const sof = jpegSegments(buf).find((s) => s.marker >= 0xc0 && s.marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(s.marker));
  return { width: sof.data.readUInt16BE(3), height: sof.data.readUInt16BE(1) };
}

// A PNG's iCCP profile, inflated.
function pngIcc(buf) {
  for (let at = 8; at + 8 <= buf.length; ) {
    const len = buf.readUInt32BE(at);
    const type = buf.subarray(at + 4, at + 8).toString("latin1");
    if (type === "iCCP") {
      const data = buf.subarray(at + 8, at + 8 + len);
      const nameEnd = data.indexOf(0);
      return inflateSync(data.subarray(nameEnd + 2));
    }
    if (type === "IDAT") break;
    at += 12 + len;
  }
  return null;
}

// IFD0's Orientation of a TIFF block (1 when it has none), and how many
// directories its chain holds.
function tiffFacts(tiff) {
  const big = tiff.subarray(0, 2).toString("latin1") === "MM";
  const u16 = (o) => (big ? tiff.readUInt16BE(o) : tiff.readUInt16LE(o));
  const u32 = (o) => (big ? tiff.readUInt32BE(o) : tiff.readUInt32LE(o));
  assert.equal(u16(2), 42, "TIFF header");
  const ifd0 = u32(4);
  let orientation = 1;
  const n = u16(ifd0);
  for (let k = 0; k < n; k++) {
    const e = ifd0 + 2 + 12 * k;
    if (u16(e) === 0x0112) orientation = u16(e + 8);
  }
  const next = u32(ifd0 + 2 + 12 * n);
  return { orientation, directories: next === 0 ? 1 : 2 };
}

// The chunks of a whole RIFF WebP, and its canvas size.
function webpFacts(buf) {
  assert.equal(buf.subarray(0, 4).toString("latin1"), "RIFF");
  assert.equal(buf.subarray(8, 12).toString("latin1"), "WEBP");
  assert.equal(buf.readUInt32LE(4) + 8, buf.length, "RIFF size");
  const chunks = [];
  let at = 12;
  while (at + 8 <= buf.length) {
    const size = buf.readUInt32LE(at + 4);
    chunks.push({ fourcc: buf.subarray(at, at + 4).toString("latin1"), payload: buf.subarray(at + 8, at + 8 + size) });
    at += 8 + size + (size & 1);
  }
  assert.equal(at, buf.length, "chunks end with the file");
  const first = chunks[0];
  const p = first.payload;
  let width, height, flags = 0;
  if (first.fourcc === "VP8X") {
    flags = p[0];
    width = p.readUIntLE(4, 3) + 1;
    height = p.readUIntLE(7, 3) + 1;
  } else if (first.fourcc === "VP8 ") {
    width = p.readUInt16LE(6) & 0x3fff;
    height = p.readUInt16LE(8) & 0x3fff;
  } else {
    const bits = p.readUInt32LE(1);
    width = (bits & 0x3fff) + 1;
    height = ((bits >> 14) & 0x3fff) + 1;
  }
  const chunk = (fourcc) => chunks.find((c) => c.fourcc === fourcc)?.payload ?? null;
  return { fourccs: chunks.map((c) => c.fourcc), width, height, flags, chunk };
}

// ---- pixels, where libwebp's own programs are installed ----

const cwebp = "/usr/bin/cwebp";
const dwebp = "/usr/bin/dwebp";
const haveWebpTools = existsSync(cwebp) && existsSync(dwebp);

// The pixels dwebp decodes from a WebP file: { width, height, rgb }.
function decodeWebp(file, scratch) {
  const ppm = path.join(scratch, path.basename(file) + ".ppm");
  const r = spawnSync(dwebp, [file, "-ppm", "-o", ppm]);
  assert.equal(r.status, 0, String(r.stderr));
  const b = readFileSync(ppm);
  const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(b.subarray(0, 40).toString("latin1"));
  return { width: Number(m[1]), height: Number(m[2]), rgb: b.subarray(m[0].length) };
}

// The picture turned a quarter clockwise (what orientation 6 asks for).
function quarterClockwise({ width, height, rgb }) {
  const out = Buffer.alloc(rgb.length);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const to = (x * height + (height - 1 - y)) * 3;
      rgb.copy(out, to, (y * width + x) * 3, (y * width + x) * 3 + 3);
    }
  }
  return { width: height, height: width, rgb: out };
}

function meanDifference(a, b) {
  assert.deepEqual([a.width, a.height], [b.width, b.height], "sizes");
  let sum = 0;
  for (let i = 0; i < a.rgb.length; i++) sum += Math.abs(a.rgb[i] - b.rgb[i]);
  return sum / a.rgb.length;
}

// ---- the table ----

// `shown`: the size a viewer that honours EXIF orientation shows. A lossless
// WebP of a photo is larger than its JPEG, which a task refuses
// (COMPRESS_LARGER), so the photos are converted lossy only; the flat
// graphic, stored turned like the portrait, shrinks either way.
const sources = [
  { name: PORTRAIT, orientation: 6, shown: [600, 450], icc: jpegIcc, exif: true, formats: ["webp_lossy"], outputDir: true },
  { name: GRAPHIC, orientation: 6, shown: [90, 120], icc: jpegIcc, exif: true, formats: ["webp_lossy", "webp_lossless"] },
  { name: TINY, orientation: 1, shown: [100, 68], icc: jpegIcc, exif: true, formats: ["webp_lossy"] },
  { name: PNG, orientation: 1, shown: [32, 32], icc: pngIcc, exif: false, formats: ["webp_lossy", "webp_lossless"] },
];
const formats = ["webp_lossy", "webp_lossless"];
const rows = sources.flatMap((src) => src.formats.map((format) => ({ ...src, format })));

describe("WebP conversion keeps orientation and colour profile", () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(async () => {
    await svc?.stop();
  });

  // A fresh folder with copies of the named fixtures, included as tasks.
  async function include(names) {
    const dir = scratchDir("imgsvc-webp-");
    for (const n of names) copyFileSync(path.join(fixtures, n), path.join(dir, n));
    const messages = await binary.include(svc.baseUrl, [dir]);
    const ids = {};
    for (const info of messages.at(-1).m.images) ids[path.basename(info.path)] = info.id;
    assert.deepEqual(Object.keys(ids).sort(), [...names].sort());
    return { dir, ids };
  }

  async function compress(ids, options) {
    const sub = await subscribed(binary, svc.baseUrl);
    await binary.compress(svc.baseUrl, ids, options);
    await sub.settled(ids, 120000);
    sub.close();
    for (const id of ids) {
      const end = sub.of(id).at(-1);
      assert.equal(end.status, Status.SUCCESS, `task ${id}: ${end.error}`);
    }
  }

  function checkWebp(file, src, source) {
    const w = webpFacts(readFileSync(file));
    const what = `${path.basename(file)}: ${w.fourccs}`;
    assert.deepEqual([w.width, w.height], src.shown, `${what}: the canvas is the size shown`);
    assert.equal(w.fourccs[0], "VP8X", what);
    assert.ok(w.flags & 0x20, `${what}: ICC flag`);
    assert.deepEqual(w.chunk("ICCP"), src.icc(source), `${what}: the source's profile`);
    assert.equal(w.fourccs.indexOf("ICCP"), 1, `${what}: ICCP before the image`);
    if (src.exif) {
      assert.ok(w.flags & 0x08, `${what}: EXIF flag`);
      assert.equal(w.fourccs.at(-1), "EXIF", `${what}: EXIF after the image`);
      const facts = tiffFacts(w.chunk("EXIF"));
      assert.equal(facts.orientation, 1, `${what}: EXIF orientation`);
      assert.equal(facts.directories, 1, `${what}: no thumbnail directory`);
      // The rest of the EXIF is the source's (its byte order and header).
      assert.deepEqual(w.chunk("EXIF").subarray(0, 8), jpegExif(source).subarray(0, 8), what);
    } else {
      assert.equal(w.chunk("EXIF"), null, what);
    }
  }

  // The pixels are turned the way orientation 6 says: the result is the
  // stored picture (encoded by cwebp as it is) a quarter clockwise.
  function checkTurnedClockwise(result, source, format) {
    const scratch = scratchDir("imgsvc-webp-px-");
    const stored = path.join(scratch, "stored.webp");
    const lossless = format === "webp_lossless";
    const r = spawnSync(cwebp, [...(lossless ? ["-lossless"] : []), "-quiet", "-o", stored, "--", source]);
    assert.equal(r.status, 0, String(r.stderr));
    const upright = quarterClockwise(decodeWebp(stored, scratch));
    const near = meanDifference(decodeWebp(result, scratch), upright);
    assert.ok(near < (lossless ? 1 : 6), `${result}: mean difference ${near} from the stored picture turned clockwise`);
  }

  test("task Compress with webp_lossy and webp_lossless, in place and into a folder", async () => {
    for (const format of formats) {
      const here = rows.filter((r) => r.format === format);
      const { dir, ids } = await include(here.map((r) => r.name));
      const originals = Object.fromEntries(here.map((r) => [r.name, readFileSync(path.join(dir, r.name))]));
      const out = scratchDir("imgsvc-webp-out-");
      const intoFolder = here.filter((r) => r.outputDir);
      const inPlace = here.filter((r) => !r.outputDir);
      if (intoFolder.length) await compress(intoFolder.map((r) => ids[r.name]), { format, outputDir: out });
      await compress(inPlace.map((r) => ids[r.name]), { format });
      for (const row of here) {
        const result = path.join(row.outputDir ? out : dir, row.name + ".webp");
        checkWebp(result, row, originals[row.name]);
        if (row.orientation === 6 && haveWebpTools) checkTurnedClockwise(result, path.join(fixtures, row.name), format);
      }
      // Nothing of the runs is left beside the images.
      for (const d of [dir, out]) {
        for (const f of readdirSync(d)) assert.ok(!/\.(out|pnm)$/.test(f) && !/^[0-9a-f]{8}-/.test(f), `left over: ${f}`);
      }
      for (const row of intoFolder) assert.deepEqual(readFileSync(path.join(dir, row.name)), originals[row.name], row.name);
    }
  });

  // A large camera photo stored turned the other way (orientation 8), from
  // the shared corpus when it is there.
  const leica = path.join(corpus, "jpeg/big_leica_t_4928x3264_16mp_orient8.jpg");
  test("task Compress of a 16 MP photo with orientation 8", { skip: !existsSync(leica) && "corpus not found" }, async () => {
    const dir = scratchDir("imgsvc-webp-big-");
    copyFileSync(leica, path.join(dir, "leica.jpg"));
    const messages = await binary.include(svc.baseUrl, [dir]);
    const id = messages.at(-1).m.images[0].id;
    await compress([id], { format: "webp_lossy" });
    const w = webpFacts(readFileSync(path.join(dir, "leica.jpg.webp")));
    assert.deepEqual([w.width, w.height], [3264, 4928]);
    assert.equal(tiffFacts(w.chunk("EXIF")).orientation, 1);
    assert.equal(w.chunk("ICCP"), null, "the source has no profile");
  });

  test("CompressSync with WebP options keeps the JPEG, its orientation and its profile", async () => {
    const client = connectClient(svc.baseUrl);
    const dir = scratchDir("imgsvc-webp-sync-");
    const out = path.join(dir, "out");
    mkdirSync(out);
    for (const format of formats) {
      for (const name of [PORTRAIT, TINY]) {
        const src = path.join(dir, name);
        copyFileSync(path.join(fixtures, name), src);
        const original = readFileSync(src);
        const res = await client.compressSync(
          create(pb.CompressSyncRequestSchema, { path: src, options: create(pb.CompressOptionsSchema, { format, outputDir: out }) }),
        );
        const what = `${name} ${format}`;
        assert.equal(res.type, "jpg", what);
        assert.equal(res.compressedPath, path.join(out, name), what);
        const result = readFileSync(res.compressedPath);
        assert.deepEqual(jpegSize(result), jpegSize(original), what);
        assert.equal(tiffFacts(jpegExif(result)).orientation, tiffFacts(jpegExif(original)).orientation, what);
        assert.deepEqual(jpegIcc(result), jpegIcc(original), what);
      }
    }
  });
});
