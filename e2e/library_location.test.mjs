// The thumbnail library is loaded from the tool folder named by -binDir,
// wherever the service binary lies: a service copied elsewhere together with
// its tool folder maps the library of that folder, not the one of the build
// tree; with no library in its tool folder a JPEG thumbnail fails cleanly
// (the placeholder, a warning naming the cause) and the service goes on.
// No other file of the library's name is ever loaded in its place: not one
// in the working folder, beside the binary or in a folder of the library
// search path (PATH on Windows, LD_LIBRARY_PATH on Linux).
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, describe, test } from "node:test";
import { inflateSync } from "node:zlib";

import { buildDir, exeSuffix, onWindows, thumbnailLibrary, toService } from "./lib/platform.mjs";
import { httpRequest, scratchDir, serviceBin, startService, toolsDir } from "./lib/service.mjs";
import { framings } from "./lib/tasks.mjs";

const binary = framings.find((f) => f.name === "binary");
// A camera JPEG without an EXIF thumbnail: its thumbnail comes from the
// library (the fixture is shared with the C++ thumbnail tests).
const NOTHUMB = path.resolve(import.meta.dirname, "../testdata/thumbs/small_kodak_dc210_640x480_mm_nothumb.jpg");
// A stand-in library (testdata/planted_library) that writes
// "<its own path>.loaded" when it is loaded.
const PLANTED =
  process.env.SVC_PLANTED ?? path.join(buildDir, "testlib", onWindows ? "libplanted.dll" : "libplanted.so");

// Width, height and colour type of a PNG whose image data inflate whole.
function pngHeader(buf) {
  assert.deepEqual(buf.subarray(0, 8), Buffer.from("\x89PNG\r\n\x1a\n", "latin1"));
  let at = 8;
  let ihdr = null;
  const idat = [];
  while (at < buf.length) {
    const len = buf.readUInt32BE(at);
    const type = buf.subarray(at + 4, at + 8).toString("latin1");
    const data = buf.subarray(at + 8, at + 8 + len);
    if (type === "IHDR") ihdr = [data.readUInt32BE(0), data.readUInt32BE(4), data[9]];
    if (type === "IDAT") idat.push(data);
    at += 12 + len;
  }
  assert.ok(ihdr && inflateSync(Buffer.concat(idat)).length > 0);
  return ihdr;
}

// A copy of the service binary, alone in a fresh folder, and a tool folder
// beside it holding the files of the built one for which `keep` holds.
function installCopy(keep) {
  const root = scratchDir("imgsvc-installed-");
  const bin = path.join(root, `imgsvc${exeSuffix}`);
  copyFileSync(serviceBin, bin);
  const tools = path.join(root, "tools");
  mkdirSync(tools);
  for (const name of readdirSync(toolsDir).filter(keep)) {
    copyFileSync(path.join(toolsDir, name), path.join(tools, name));
  }
  return { bin, tools };
}

async function thumbnailOfNoThumbJpeg(svc) {
  const dir = scratchDir("imgsvc-e2e-img-");
  writeFileSync(path.join(dir, "photo.jpg"), readFileSync(NOTHUMB));
  const messages = await binary.include(svc.baseUrl, [dir]);
  const [info] = messages.at(-1).m.images;
  return httpRequest(svc.port, { path: `/image/${info.id}/thumbnail` });
}

describe("thumbnail library location", () => {
  const services = [];
  after(async () => {
    for (const svc of services) await svc.stop();
  });

  test("a copied service loads the library of its own tool folder", async () => {
    const { bin, tools } = installCopy(() => true);
    const svc = await startService({ bin, tools });
    services.push(svc);
    const res = await thumbnailOfNoThumbJpeg(svc);
    assert.equal(res.status, 200);
    assert.deepEqual(pngHeader(res.body).slice(0, 2), [120, 90]);
    await svc.outputMatching(/EpegEncode ret: 0 /);
    const maps = readFileSync(`/proc/${svc.pid}/maps`, "utf8");
    // Under Wine too: a Windows library is mapped from its file.
    const mapped = [...new Set(maps.match(/\S*libepeg\.(?:so|dll)\S*/g))];
    assert.deepEqual(mapped, [path.join(tools, thumbnailLibrary)]);
  });

  // Without the library in the tool folder, with a file of its name planted
  // where a library search would look: the planted file is never loaded
  // (its marker never appears) and the thumbnail falls back.
  const plantings = [
    { name: "nothing planted", where: [] },
    { name: "one planted in the working folder", where: ["cwd"] },
    { name: "one planted beside the service binary", where: ["bin"] },
    { name: "one planted in a folder of the library search path", where: ["searchPath"] },
  ];
  for (const { name, where } of plantings) {
    test(`without the library in the tool folder, ${name}: the placeholder and a clear warning`, async () => {
      if (where.length > 0 && !existsSync(PLANTED)) {
        throw new Error(`stand-in library ${PLANTED} not found: build target planted_library or set SVC_PLANTED`);
      }
      const { bin, tools } = installCopy((n) => !n.startsWith("libepeg"));
      const folders = {
        cwd: scratchDir("imgsvc-cwd-"),
        bin: path.dirname(bin),
        searchPath: scratchDir("imgsvc-search-path-"),
      };
      const planted = where.map((w) => path.join(folders[w], thumbnailLibrary));
      for (const p of planted) copyFileSync(PLANTED, p);
      // Wine adds WINEPATH to the Windows PATH.
      const searchVar = onWindows ? "WINEPATH" : "LD_LIBRARY_PATH";
      const svc = await startService({
        bin,
        tools,
        cwd: folders.cwd,
        env: { [searchVar]: toService(folders.searchPath) },
      });
      services.push(svc);
      const res = await thumbnailOfNoThumbJpeg(svc);
      assert.equal(res.status, 200);
      const loaded = planted.filter((p) => existsSync(`${p}.loaded`));
      assert.deepEqual(loaded, [], "a planted library was loaded");
      assert.deepEqual(pngHeader(res.body), [205, 205, 3], "the placeholder");
      await svc.outputMatching(
        new RegExp(`cannot load thumbnail library ${thumbnailLibrary.replace(".", "\\.")}`),
      );
      assert.equal((await httpRequest(svc.port, { path: "/info" })).status, 200);
    });
  }
});
