// GET /image/:id/:type end to end: the real binary with the real codec
// programs and thumbnail library. Thumbnails for a folder requested from many
// connections at once and then served from the cache; original and
// compressed through in-place compression, WebP conversion, compression into
// a folder and restore; the placeholder; byte ranges and conditional requests; and bad input, after
// which the service still answers.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, unlinkSync, utimesSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { inflateSync } from "node:zlib";

import { httpRequest, scratchDir, startService } from "./lib/service.mjs";
import { copyFixtures, fixturesDir, framings, Status, subscribed, waitFor } from "./lib/tasks.mjs";

const JPG_TINY = "tiny_canon_40d_100x68.jpg";
const JPG_SMALL = "small_fuji_finepix40i_600x450_mm.jpg";
const PNG = "palette_256x256_trns_gama_srgb.png";
const GIF = "still_500x375_photo.gif";

const binary = framings.find((f) => f.name === "binary");
const fixture = (name) => readFileSync(path.join(fixturesDir, name));
// The one file of the cache's thumbnail folder that holds these bytes.
const thumbnailFile = (svc, bytes) => {
  const dir = path.join(svc.cacheDir, "thumbnail");
  const found = readdirSync(dir)
    .map((n) => path.join(dir, n))
    .filter((f) => statSync(f).isFile() && readFileSync(f).equals(bytes));
  assert.equal(found.length, 1, `one thumbnail file with these bytes: ${found}`);
  return found[0];
};

// A JPEG without its EXIF segment, so that its thumbnail comes from the
// thumbnail library rather than from the stored EXIF thumbnail.
function withoutExif(jpeg) {
  const parts = [jpeg.subarray(0, 2)];
  let at = 2;
  for (;;) {
    const marker = jpeg[at + 1];
    if (marker === 0xda) break; // start of scan: the rest is entropy data
    const end = at + 2 + jpeg.readUInt16BE(at + 2);
    if (marker !== 0xe1) parts.push(jpeg.subarray(at, end));
    at = end;
  }
  parts.push(jpeg.subarray(at));
  return Buffer.concat(parts);
}

// Checks that `buf` is a whole PNG whose image data inflates to exactly the
// size its header announces; returns the header fields.
function decodePng(buf) {
  assert.deepEqual(buf.subarray(0, 8), Buffer.from("\x89PNG\r\n\x1a\n", "latin1"), "PNG signature");
  let at = 8;
  let ihdr = null;
  const idat = [];
  let ended = false;
  while (at < buf.length) {
    const len = buf.readUInt32BE(at);
    const type = buf.subarray(at + 4, at + 8).toString("latin1");
    const data = buf.subarray(at + 8, at + 8 + len);
    assert.equal(data.length, len, `chunk ${type} cut short`);
    if (type === "IHDR") {
      ihdr = {
        width: data.readUInt32BE(0),
        height: data.readUInt32BE(4),
        bitDepth: data[8],
        colorType: data[9],
        interlace: data[12],
      };
    } else if (type === "IDAT") {
      idat.push(data);
    } else if (type === "IEND") {
      ended = true;
    }
    at += 12 + len;
  }
  assert.ok(ihdr, "no IHDR");
  assert.ok(ended, "no IEND");
  assert.equal(ihdr.interlace, 0);
  const channels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 }[ihdr.colorType];
  assert.ok(channels, `colour type ${ihdr.colorType}`);
  const rowBytes = Math.ceil((ihdr.width * channels * ihdr.bitDepth) / 8);
  assert.equal(inflateSync(Buffer.concat(idat)).length, ihdr.height * (1 + rowBytes), "image data size");
  return ihdr;
}

// The placeholder: a 205x205 indexed-colour PNG served as image/png.
function assertPlaceholder(res, what) {
  assert.equal(res.status, 200, what);
  assert.equal(res.headers["content-type"], "image/png", what);
  const png = decodePng(res.body);
  assert.deepEqual([png.width, png.height, png.colorType], [205, 205, 3], what);
}

function assertNotFound(res, what) {
  assert.equal(res.status, 404, what);
  assert.equal(res.body.length, 0, `${what}: body ${JSON.stringify(res.body.toString())}`);
}

const count = (text, re) => (text.match(re) ?? []).length;

describe("image endpoint end to end", () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(async () => {
    await svc?.stop();
  });

  const get = (p, headers = {}) => httpRequest(svc.port, { path: p, headers });
  const image = (id, type, headers) => get(`/image/${id}/${type}`, headers);

  // The service's output reaches us through a pipe, a little after the
  // answers: waits until `re` has matched `n` times, and gives the count.
  async function logged(re, n) {
    await waitFor(() => count(svc.output(), re) >= n, `${n} log lines ${re}`, 5000);
    return count(svc.output(), re);
  }
  // Request log lines of the image route (written after the handler's own).
  const routeLines = (type = "\\w*") => new RegExp(`\\[WEB\\].*"/image/[^/]*/${type}"`, "g");

  // Includes the fixtures `names` (plus `extra` files written into the
  // folder) and returns { dir, ids by file name }.
  async function include(names, extra = {}) {
    const dir = copyFixtures(names);
    for (const [name, bytes] of Object.entries(extra)) writeFileSync(path.join(dir, name), bytes);
    const messages = await binary.include(svc.baseUrl, [dir]);
    const ids = {};
    for (const info of messages.at(-1).m.images) ids[path.basename(info.path)] = info.id;
    assert.deepEqual(Object.keys(ids).sort(), [...names, ...Object.keys(extra)].sort());
    return { dir, ids };
  }

  async function compress(ids, options) {
    const sub = await subscribed(binary, svc.baseUrl);
    await binary.compress(svc.baseUrl, ids, options);
    await sub.settled(ids, 60000);
    sub.close();
    for (const id of ids) {
      const end = sub.of(id).at(-1);
      assert.equal(end.status, Status.SUCCESS, `task ${id}: ${end.error}`);
    }
  }

  test("every thumbnail at once from many connections, then from the cache", async () => {
    const NOEXIF = "noexif_600x450.jpg";
    const { dir, ids } = await include([JPG_TINY, JPG_SMALL, PNG, GIF], {
      [NOEXIF]: withoutExif(fixture(JPG_SMALL)),
    });
    // EXIF thumbnails come at their stored size; the library and the
    // resampler fit the image into 120x120.
    const expected = {
      [JPG_TINY]: [68, 46],
      [JPG_SMALL]: [160, 120],
      [NOEXIF]: [120, 90],
      [PNG]: [120, 120],
      [GIF]: [120, 90],
    };
    const names = Object.keys(expected);
    const perImage = 4;
    const requests = names.flatMap((name) => Array.from({ length: perImage }, () => name));
    const routed = count(svc.output(), routeLines("thumbnail"));
    const warned = count(svc.output(), /WARN.*thumbnail /g);
    const answers = await Promise.all(requests.map((name) => image(ids[name], "thumbnail")));
    answers.forEach((res, i) => {
      const name = requests[i];
      assert.equal(res.status, 200, name);
      assert.equal(res.headers["content-type"], "image/png", name);
      const png = decodePng(res.body);
      assert.deepEqual([png.width, png.height], expected[name], name);
    });
    await logged(routeLines("thumbnail"), routed + requests.length);
    assert.equal(count(svc.output(), /WARN.*thumbnail /g), warned, svc.output());
    for (const name of names) {
      assert.equal(count(svc.output(), new RegExp(`INFO.*\\] image: thumbnail ${ids[name]} *\n`, "g")), perImage, name);
    }

    // Second round: the very same cached files, not made again.
    const cached = {};
    names.forEach((name) => {
      const bytes = answers[requests.indexOf(name)].body;
      const file = thumbnailFile(svc, bytes);
      const st = statSync(file);
      cached[name] = { file, ino: st.ino, mtimeMs: st.mtimeMs, bytes };
    });
    const libraryCalls = count(svc.output(), /EpegFileOpen ret:/g);
    assert.ok(libraryCalls >= 1, "the EXIF-less JPEG goes through the thumbnail library");
    const again = await Promise.all(names.map((name) => image(ids[name], "thumbnail")));
    again.forEach((res, i) => {
      const name = names[i];
      assert.equal(res.status, 200, name);
      assert.equal(res.headers["content-type"], "image/png", name);
      assert.deepEqual(res.body, cached[name].bytes, name);
      const st = statSync(cached[name].file);
      assert.deepEqual({ ino: st.ino, mtimeMs: st.mtimeMs }, { ino: cached[name].ino, mtimeMs: cached[name].mtimeMs }, name);
    });
    await logged(routeLines("thumbnail"), routed + requests.length + names.length);
    assert.equal(count(svc.output(), /EpegFileOpen ret:/g), libraryCalls, "no second generation");
  });

  test("original and compressed before and after compression in place, WebP conversion, into a folder and restore", async () => {
    const { dir, ids } = await include([JPG_TINY, JPG_SMALL, PNG, GIF]);
    const out = scratchDir("imgsvc-e2e-out-");
    // `result`: where the compressed image lands, when not at the image's path.
    const cases = [
      { name: JPG_SMALL, type: "image/jpeg" },
      { name: PNG, type: "image/png" },
      { name: GIF, type: "image/gif", options: { format: "webp_lossy" }, result: path.join(dir, GIF + ".webp"), resultType: "image/webp" },
      { name: JPG_TINY, type: "image/jpeg", options: { outputDir: out }, result: path.join(out, JPG_TINY) },
    ];

    for (const c of cases) {
      const original = await image(ids[c.name], "original");
      assert.equal(original.status, 200, c.name);
      assert.equal(original.headers["content-type"], c.type, c.name);
      assert.deepEqual(original.body, fixture(c.name), c.name);
      assertNotFound(await image(ids[c.name], "compressed"), `${c.name} compressed before`);
    }

    for (const c of cases) await compress([ids[c.name]], c.options);

    for (const c of cases) {
      // In place, the original is now the extension-less backup: its type
      // is sniffed.
      const original = await image(ids[c.name], "original");
      assert.equal(original.status, 200, c.name);
      assert.equal(original.headers["content-type"], c.type, c.name);
      assert.deepEqual(original.body, fixture(c.name), `${c.name}: original after compression`);

      const resultPath = c.result ?? path.join(dir, c.name);
      const compressed = await image(ids[c.name], "compressed");
      assert.equal(compressed.status, 200, c.name);
      assert.equal(compressed.headers["content-type"], c.resultType ?? c.type, c.name);
      assert.deepEqual(compressed.body, readFileSync(resultPath), `${c.name}: compressed`);
      assert.ok(compressed.body.length < fixture(c.name).length, c.name);
    }

    assert.equal((await binary.restore(svc.baseUrl, cases.map((c) => ids[c.name]))).success, true);
    for (const c of cases) {
      assertNotFound(await image(ids[c.name], "compressed"), `${c.name} compressed after restore`);
      const original = await image(ids[c.name], "original");
      assert.equal(original.status, 200, c.name);
      assert.equal(original.headers["content-type"], c.type, c.name);
      assert.deepEqual(original.body, readFileSync(path.join(dir, c.name)), `${c.name}: restored`);
      assert.deepEqual(original.body, fixture(c.name), c.name);
      if (c.result) assert.equal(existsSync(c.result), false, c.result);
    }
  });

  test("an image that cannot be decoded gets the placeholder, and is tried again", async () => {
    const garbage = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), randomBytes(400)]);
    const { dir, ids } = await include([], { "broken.jpg": garbage });
    const warnings = () => count(svc.output(), /WARN.*thumbnail .*broken\.jpg/g);
    const before = warnings();
    const thumbDir = path.join(svc.cacheDir, "thumbnail");
    const thumbs = () => (existsSync(thumbDir) ? readdirSync(thumbDir).sort().join(",") : "");
    const thumbsBefore = thumbs();
    const routed = count(svc.output(), routeLines());
    assertPlaceholder(await image(ids["broken.jpg"], "thumbnail"), "first request");
    assertPlaceholder(await image(ids["broken.jpg"], "thumbnail"), "second request");
    await logged(routeLines(), routed + 2);
    assert.equal(warnings() - before, 2, "each request tries again and warns");
    assert.equal(thumbs(), thumbsBefore, "no thumbnail file made");
    // The original is still served as it is.
    const original = await image(ids["broken.jpg"], "original");
    assert.equal(original.status, 200);
    assert.deepEqual(original.body, garbage);
  });

  test("byte ranges and conditional requests on an original", async () => {
    const { dir, ids } = await include([PNG]);
    const id = ids[PNG];
    const bytes = fixture(PNG);
    const size = bytes.length;

    const whole = await image(id, "original");
    assert.equal(whole.status, 200);
    assert.equal(whole.headers["accept-ranges"], "bytes");
    const lastModified = whole.headers["last-modified"];
    assert.match(lastModified, /^\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT$/);
    const earlier = new Date(Date.parse(lastModified) - 3600_000).toUTCString();
    // A strong tag from the file's volume, identity, size and time in
    // nanoseconds; every use revalidates; no policy that would keep the
    // front-end's page (another origin to the browser) from showing it.
    const etag = whole.headers["etag"];
    assert.match(etag, /^"[0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+\.\d{9}"$/);
    assert.equal(whole.headers["cache-control"], "no-cache");
    assert.equal(whole.headers["cross-origin-resource-policy"], undefined);
    assert.equal(whole.headers["x-content-type-options"], "nosniff");
    assert.match(whole.headers["date"], /GMT$/);

    const cases = [
      { headers: { range: "bytes=0-99" }, status: 206, range: `bytes 0-99/${size}`, body: bytes.subarray(0, 100) },
      { headers: { range: "bytes=-16" }, status: 206, range: `bytes ${size - 16}-${size - 1}/${size}`, body: bytes.subarray(size - 16) },
      { headers: { range: `bytes=100-${size + 1000}` }, status: 206, range: `bytes 100-${size - 1}/${size}`, body: bytes.subarray(100) },
      { headers: { range: `bytes=${size}-` }, status: 416, range: `bytes */${size}` },
      { headers: { "if-modified-since": lastModified }, status: 304, body: Buffer.alloc(0) },
      { headers: { "if-modified-since": earlier }, status: 200, body: bytes },
      { headers: { "if-unmodified-since": earlier }, status: 412 },
      { headers: { "if-unmodified-since": lastModified, range: "bytes=1-3" }, status: 206, body: bytes.subarray(1, 4) },
      { headers: { "if-none-match": etag }, status: 304, body: Buffer.alloc(0) },
      { headers: { "if-none-match": '"other"', "if-modified-since": lastModified }, status: 200, body: bytes },
      { headers: { "if-range": etag, range: "bytes=0-1" }, status: 206, body: bytes.subarray(0, 2) },
      // Ranges that touch become one part; a unit not understood is ignored.
      { headers: { range: "bytes=4-7,0-3" }, status: 206, range: `bytes 0-7/${size}`, body: bytes.subarray(0, 8) },
      { headers: { range: "BYTES=0-1" }, status: 200, body: bytes },
      { headers: { range: "items=0-1" }, status: 200, body: bytes },
      // The front-end's page is another site to the browser.
      { headers: { "sec-fetch-site": "cross-site" }, status: 200, body: bytes },
      { headers: { "sec-fetch-site": "same-origin" }, status: 200, body: bytes },
    ];
    for (const c of cases) {
      const what = JSON.stringify(c.headers);
      const res = await image(id, "original", c.headers);
      assert.equal(res.status, c.status, what);
      if (c.range) assert.equal(res.headers["content-range"], c.range, what);
      if (c.body) assert.deepEqual(res.body, c.body, what);
      if (c.status === 304) assert.equal(res.headers["content-length"], undefined, what);
    }

    // The picture replaced by another of the same size within the same
    // second, with the same time: a cache holding the old one must not be
    // told it is current.
    const file = path.join(dir, PNG);
    const { mtime } = statSync(file);
    const other = Buffer.from(bytes);
    other[other.length - 1] ^= 0xff;
    const next = `${file}.next`;
    writeFileSync(next, other);
    utimesSync(next, mtime, mtime);
    renameSync(next, file);
    const replaced = await image(id, "original", { "if-none-match": etag, "if-modified-since": lastModified });
    assert.equal(replaced.status, 200);
    assert.deepEqual(replaced.body, other);
    assert.notEqual(replaced.headers["etag"], etag);

    // Two ranges come as multipart/byteranges with both parts.
    const multi = await image(id, "original", { range: "bytes=0-3,10-13" });
    assert.equal(multi.status, 206);
    const boundary = /^multipart\/byteranges; boundary=(.+)$/.exec(multi.headers["content-type"])?.[1];
    assert.ok(boundary, multi.headers["content-type"]);
    const text = multi.body.toString("latin1");
    const parts = text.split(`--${boundary}`);
    assert.equal(parts.at(-1), "--\r\n");
    const got = parts.slice(1, -1).map((part) => {
      const [head, body] = part.split("\r\n\r\n");
      assert.match(head, /\r\nContent-Type: image\/png(\r\n|$)/);
      assert.ok(body.endsWith("\r\n"));
      return [/Content-Range: (.*)/.exec(head)?.[1], Buffer.from(body.slice(0, -2), "latin1")];
    });
    assert.deepEqual(got, [
      [`bytes 0-3/${size}`, bytes.subarray(0, 4)],
      [`bytes 10-13/${size}`, bytes.subarray(10, 14)],
    ]);
  });

  test("bad input answers 404 or the placeholder and the service stays up", async () => {
    const { dir, ids } = await include([JPG_TINY, PNG, GIF]);
    const id = ids[JPG_TINY];

    // Only ids that parse as unsigned 64-bit numbers reach the info line.
    const badIds = ["abc", "-1", "18446744073709551616", "0", "1.0", "+1", "0x1", "18446744073709551615"];
    const infoLines = () => count(svc.output(), /\] image: /g);
    const linesBefore = infoLines();
    const routed = count(svc.output(), routeLines());
    for (const bad of badIds) {
      for (const type of ["thumbnail", "original", "compressed"]) {
        assertNotFound(await image(bad, type), `id ${bad}, ${type}`);
      }
    }
    await logged(routeLines(), routed + badIds.length * 3);
    assert.equal(infoLines() - linesBefore, 2 * 3, "info lines for ids 0 and 2^64-1 only");
    assert.match(svc.output(), /\] image: compressed 18446744073709551615 *\n/);
    assert.match(svc.output(), /\[WEB\] .* 404 .*"\/image\/abc\/original".*image not found/);
    for (const type of ["Thumbnail", "ORIGINAL", "Compressed", "thumbnails"]) {
      assertNotFound(await image(id, type), `type ${type}`);
    }
    await logged(new RegExp(`\\[WEB\\] .* 404 .*"/image/${id}/Thumbnail".*unknown image type`, "g"), 1);

    // An image deleted from disk after it was included.
    unlinkSync(path.join(dir, JPG_TINY));
    assert.equal((await image(id, "original")).status, 404);
    assertPlaceholder(await image(id, "thumbnail"), "deleted image");

    // A thumbnail folder that cannot be written: placeholder, and once the
    // folder is back the next request makes the thumbnail.
    const thumbDir = path.join(svc.cacheDir, "thumbnail");
    const aside = `${thumbDir}.aside`;
    let moved = false;
    try {
      mkdirSync(thumbDir, { recursive: true });
      renameSync(thumbDir, aside);
      moved = true;
      writeFileSync(thumbDir, "not a folder");
      assertPlaceholder(await image(ids[PNG], "thumbnail"), "thumbnail folder is a file");
    } finally {
      rmSync(thumbDir, { force: true });
      if (moved) renameSync(aside, thumbDir);
    }
    const made = await image(ids[PNG], "thumbnail");
    assert.equal(made.status, 200);
    assert.deepEqual(
      (({ width, height }) => [width, height])(decodePng(made.body)),
      [120, 120],
      "thumbnail made once the folder is writable again",
    );

    // A long path still gets its thumbnail: cache names do not grow with it.
    const longPath = path.join(copyFixtures([]), "d".repeat(100), "p".repeat(100) + ".png");
    mkdirSync(path.dirname(longPath));
    copyFileSync(path.join(fixturesDir, PNG), longPath);
    const longId = (await binary.include(svc.baseUrl, [longPath])).at(-1).m.images[0].id;
    const longThumb = await image(longId, "thumbnail");
    assert.equal(longThumb.status, 200);
    assert.equal(longThumb.headers["content-type"], "image/png");

    assert.equal((await get("/info")).status, 200);
    assert.equal(svc.exited(), null);
  });
});
