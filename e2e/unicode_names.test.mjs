// Images whose names and folders are not ASCII: accented Latin, Greek, CJK
// and emoji (outside the Basic Multilingual Plane, so two UTF-16 units on
// Windows). Through both gRPC-Web framings: Include, thumbnails (one through
// the thumbnail library), Compress in place, into a folder, to WebP and to a
// target size, Restore, and CompressSync; every path the service answers
// must name the very file on disk, and every result must land under its own
// name. On Windows this is where UTF-8 meets UTF-16 (file calls, the codec
// programs' command lines, the thumbnail library).
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { inflateSync } from "node:zlib";

import { connectClient, create, httpRequest, pb, scratchDir, startService } from "./lib/service.mjs";
import { fixturesDir, framings, Status, subscribed } from "./lib/tasks.mjs";

const NOTHUMB = path.resolve(import.meta.dirname, "../testdata/thumbs/small_kodak_dc210_640x480_mm_nothumb.jpg");

// Each image: its name on disk, the fixture it copies, its thumbnail's size,
// and what Compress does with it.
const images = [
  { name: "Café crème à l'Ærø.jpg", from: "tiny_canon_40d_100x68.jpg", thumb: [68, 46], op: "into a folder" },
  { name: "Ελληνικό τοπίο.png", from: "palette_256x256_trns_gama_srgb.png", thumb: [120, 120], op: "in place" },
  { name: "東京の写真.gif", from: "still_500x375_photo.gif", thumb: [120, 90], op: "webp" },
  { name: "🎉 party 📷.jpg", from: "small_fuji_finepix40i_600x450_mm.jpg", thumb: [160, 120], op: "target size" },
  // No EXIF thumbnail: its thumbnail comes from the thumbnail library.
  { name: "Ŝnoŭ 雪 ❄️.jpg", from: NOTHUMB, thumb: [120, 90], op: "in place" },
];
const FOLDER = "Ünïcødé 照片 🌍";
const OUT = "Ausgabe ñ 出力 📁";
const TARGET = 20000n;

const sourceOf = (img) => (path.isAbsolute(img.from) ? img.from : path.join(fixturesDir, img.from));

// Width and height of a PNG whose image data inflate.
function pngSize(buf) {
  assert.deepEqual(buf.subarray(0, 8), Buffer.from("\x89PNG\r\n\x1a\n", "latin1"));
  let at = 8;
  let size = null;
  const idat = [];
  while (at < buf.length) {
    const len = buf.readUInt32BE(at);
    const type = buf.subarray(at + 4, at + 8).toString("latin1");
    const data = buf.subarray(at + 8, at + 8 + len);
    if (type === "IHDR") size = [data.readUInt32BE(0), data.readUInt32BE(4)];
    if (type === "IDAT") idat.push(data);
    at += 12 + len;
  }
  assert.ok(size && inflateSync(Buffer.concat(idat)).length > 0);
  return size;
}

// A fresh folder named FOLDER holding the images under their names.
function imageFolder() {
  const dir = path.join(scratchDir("imgsvc-e2e-names-"), FOLDER);
  mkdirSync(dir);
  for (const img of images) copyFileSync(sourceOf(img), path.join(dir, img.name));
  return dir;
}

const optionsFor = (img, out) =>
  ({
    "in place": {},
    "into a folder": { outputDir: out },
    webp: { format: "webp_lossy" },
    "target size": { targetSize: TARGET },
  })[img.op];

describe("non-ASCII names", () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(async () => {
    await svc?.stop();
  });

  for (const f of framings) {
    test(`${f.name} framing: include, thumbnails, compress four ways, restore`, async () => {
      const dir = imageFolder();
      const out = path.join(path.dirname(dir), OUT);
      mkdirSync(out);

      const messages = await f.include(svc.baseUrl, [dir]);
      const last = messages.at(-1).m;
      assert.equal(last.done, true);
      assert.deepEqual(
        last.images.map((i) => i.path).sort(),
        images.map((img) => path.join(dir, img.name)).sort(),
      );
      assert.ok(
        images.some((img) => img.name === last.sampleName),
        `sample name ${JSON.stringify(last.sampleName)}`,
      );
      const ids = new Map();
      for (const info of last.images) {
        assert.equal(info.originalSize, BigInt(statSync(info.path).size), info.path);
        ids.set(path.basename(info.path), info.id);
      }

      // Thumbnails: each the picture's own, none the placeholder.
      const warned = (svc.output().match(/WARN.*thumbnail /g) ?? []).length;
      for (const img of images) {
        const res = await httpRequest(svc.port, { path: `/image/${ids.get(img.name)}/thumbnail` });
        assert.equal(res.status, 200, img.name);
        assert.equal(res.headers["content-type"], "image/png", img.name);
        assert.deepEqual(pngSize(res.body), img.thumb, img.name);
      }
      assert.equal((svc.output().match(/WARN.*thumbnail /g) ?? []).length, warned, svc.output());

      const sub = await subscribed(f, svc.baseUrl);
      for (const img of images) {
        assert.equal((await f.compress(svc.baseUrl, [ids.get(img.name)], optionsFor(img, out))).success, true);
      }
      await sub.settled([...ids.values()], 60000);

      for (const img of images) {
        const id = ids.get(img.name);
        const [start, end] = sub.of(id);
        assert.equal(start.status, Status.START, img.name);
        assert.equal(end.status, Status.SUCCESS, `${img.name}: ${end.error}`);
        const src = path.join(dir, img.name);
        const original = readFileSync(sourceOf(img));
        const result = {
          "in place": src,
          "into a folder": path.join(out, img.name),
          webp: `${src}.webp`,
          "target size": src,
        }[img.op];
        const bytes = readFileSync(result);
        assert.equal(end.compressedSize, BigInt(bytes.length), img.name);
        assert.ok(bytes.length < original.length, img.name);
        if (img.op === "target size") assert.ok(end.compressedSize <= TARGET, `${end.compressedSize} > ${TARGET}`);
        if (img.op === "webp") {
          assert.equal(bytes.subarray(8, 12).toString(), "WEBP", img.name);
          assert.equal(existsSync(src), false, `${img.name} replaced by its WebP`);
        }
        if (img.op === "into a folder") assert.deepEqual(readFileSync(src), original, `${img.name} untouched`);
        // The compressed picture is served by id.
        const served = await httpRequest(svc.port, { path: `/image/${id}/compressed` });
        assert.equal(served.status, 200, img.name);
        assert.deepEqual(served.body, bytes, img.name);
      }

      assert.equal((await f.restore(svc.baseUrl, [...ids.values()])).success, true);
      for (const img of images) {
        assert.deepEqual(readFileSync(path.join(dir, img.name)), readFileSync(sourceOf(img)), `${img.name} restored`);
      }
      // Nothing else is left: no result, no temporary file.
      assert.deepEqual(readdirSync(dir).sort(), images.map((img) => img.name).sort());
      assert.deepEqual(readdirSync(out), []);
      sub.close();
    });
  }

  // Names that Win32's own path rules would change or take for a device: a
  // folder's trailing space or dot, a folder named like a device, files
  // named like devices. The file system stores them as written; the
  // service finds them (walked, and each given as an Include path of its
  // own), compresses them in place and into a folder, and restores them.
  test("names Win32 would change or take for a device: included, compressed, restored", async () => {
    const forms = [
      { name: "space /a.jpg", from: "tiny_canon_40d_100x68.jpg" },
      // No EXIF thumbnail: its thumbnail comes from the thumbnail library.
      { name: "trail./b.jpg", from: NOTHUMB },
      { name: "CON/c.jpg", from: "tiny_canon_40d_100x68.jpg" },
      { name: "NUL.jpg", from: "tiny_canon_40d_100x68.jpg" },
      { name: "aux.png", from: "palette_256x256_trns_gama_srgb.png" },
      { name: "com1.jpg", from: "small_fuji_finepix40i_600x450_mm.jpg" },
    ];
    // As walked from their folder, and as given one by one (a folder given
    // is walked, a file given is itself).
    const rootsOf = (dir) => [[dir], forms.map((img) => path.join(dir, img.name.split("/")[0]))];
    for (const round of [0, 1]) {
      const dir = path.join(scratchDir("imgsvc-e2e-forms-"), "forms");
      const out = path.join(path.dirname(dir), "out");
      mkdirSync(out);
      for (const img of forms) {
        mkdirSync(path.dirname(path.join(dir, img.name)), { recursive: true });
        copyFileSync(sourceOf(img), path.join(dir, img.name));
      }
      const given = rootsOf(dir)[round];
      const f = framings[round % framings.length];
      const last = (await f.include(svc.baseUrl, given)).at(-1).m;
      assert.equal(last.done, true);
      assert.deepEqual(
        last.images.map((i) => i.path).sort(),
        forms.map((img) => path.join(dir, img.name)).sort(),
        `round ${round}: ${svc.output()}`,
      );
      const ids = new Map(last.images.map((i) => [i.path, i.id]));
      // Each thumbnail the picture's own, none the placeholder.
      const warned = (svc.output().match(/WARN.*thumbnail /g) ?? []).length;
      for (const [file, id] of ids) {
        const res = await httpRequest(svc.port, { path: `/image/${id}/thumbnail` });
        assert.equal(res.status, 200, file);
        assert.equal(res.headers["content-type"], "image/png", file);
      }
      assert.equal((svc.output().match(/WARN.*thumbnail /g) ?? []).length, warned, svc.output());
      const sub = await subscribed(f, svc.baseUrl);
      const options = round === 0 ? {} : { outputDir: out };
      assert.equal((await f.compress(svc.baseUrl, [...ids.values()], options)).success, true);
      await sub.settled([...ids.values()], 60000);
      for (const img of forms) {
        const src = path.join(dir, img.name);
        const [, end] = sub.of(ids.get(src));
        assert.equal(end.status, Status.SUCCESS, `${img.name}: ${end.error}`);
        const result = round === 0 ? src : path.join(out, path.basename(img.name));
        assert.equal(end.compressedSize, BigInt(statSync(result).size), img.name);
        assert.ok(end.compressedSize < BigInt(readFileSync(sourceOf(img)).length), img.name);
        if (round === 1) assert.deepEqual(readFileSync(src), readFileSync(sourceOf(img)), `${img.name} untouched`);
      }
      sub.close();
      if (round === 0) {
        assert.equal((await f.restore(svc.baseUrl, [...ids.values()])).success, true);
        for (const img of forms) {
          assert.deepEqual(readFileSync(path.join(dir, img.name)), readFileSync(sourceOf(img)), `${img.name} restored`);
        }
      } else {
        assert.deepEqual(readdirSync(out).sort(), forms.map((img) => path.basename(img.name)).sort());
      }
      // Nothing else is left beside them: no result, no temporary file.
      for (const folder of ["space ", "trail.", "CON"]) {
        assert.equal(readdirSync(path.join(dir, folder)).length, 1, folder);
      }
      assert.deepEqual(readdirSync(dir).sort(), forms.map((img) => img.name.split("/")[0]).sort());
    }
  });

  test("CompressSync on a non-ASCII path, into a non-ASCII folder and in place", async () => {
    const dir = imageFolder();
    const out = path.join(path.dirname(dir), OUT);
    mkdirSync(out);
    const client = connectClient(svc.baseUrl);
    for (const img of images) {
      const src = path.join(dir, img.name);
      const request = (outputDir) =>
        create(pb.CompressSyncRequestSchema, { path: src, options: create(pb.CompressOptionsSchema, { outputDir }) });
      const res = await client.compressSync(request(out));
      assert.equal(res.compressedPath, path.join(out, img.name));
      assert.equal(res.compressedSize, BigInt(statSync(res.compressedPath).size), img.name);
      const inPlace = await client.compressSync(request(dir));
      assert.equal(inPlace.compressedPath, src);
      assert.deepEqual(readFileSync(src), readFileSync(res.compressedPath), img.name);
    }
    assert.deepEqual(readdirSync(dir).sort(), images.map((img) => img.name).sort());
    assert.deepEqual(readdirSync(out).sort(), images.map((img) => img.name).sort());
  });
});
