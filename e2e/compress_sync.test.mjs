// CompressSync through the real binary and codec programs: results, errors,
// and images compressed in place while the service is killed at random
// instants.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { Code, ConnectError } from "@connectrpc/connect";

import { codecsRunning, onWindows } from "./lib/platform.mjs";
import { connectClient, create, pb, sleep, startService, StatusCode, textClient } from "./lib/service.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const fixtures = path.resolve(here, "../testdata/pipeline");
const corpus = path.resolve(here, "../../shared/corpus");
const uuidName = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}/;

function request(p, options = {}) {
  return create(pb.CompressSyncRequestSchema, { path: p, options: create(pb.CompressOptionsSchema, options) });
}

function freshDir() {
  return mkdtempSync(path.join(os.tmpdir(), "imgsvc-sync-"));
}

describe("CompressSync", () => {
  let svc;
  let dir;
  before(async () => {
    svc = await startService();
    dir = freshDir();
  });
  after(async () => {
    await svc?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  test("into an output folder and in place: size, path and type", async () => {
    const client = connectClient(svc.baseUrl);
    const out = path.join(dir, "out");
    mkdirSync(out);
    for (const [name, type] of [["photo.jpg", "jpg"], ["palette.png", "png"], ["still.gif", "gif"]]) {
      const src = path.join(dir, name);
      copyFileSync(path.join(fixtures, name), src);
      const original = readFileSync(src);

      const res = await client.compressSync(request(src, { outputDir: out }));
      assert.equal(res.type, type);
      assert.equal(res.compressedPath, path.join(out, name));
      assert.equal(res.compressedSize, BigInt(statSync(res.compressedPath).size));
      assert.ok(res.compressedSize < BigInt(original.length), name);
      assert.deepEqual(readFileSync(src), original);

      const inPlace = await client.compressSync(request(src, { outputDir: dir + "/" }));
      assert.equal(inPlace.compressedPath, src);
      assert.equal(inPlace.compressedSize, BigInt(statSync(src).size));
      assert.deepEqual(readFileSync(src), readFileSync(res.compressedPath), name);
    }
    for (const d of [dir, out]) {
      for (const f of readdirSync(d)) {
        assert.ok(!uuidName.test(f) && !f.endsWith(".out"), `left over: ${f}`);
      }
    }
  });

  test("an unsupported file fails with status 2 FORMAT_NOT_SUPPORTED in both framings", async () => {
    const src = path.join(dir, "notes.jpg");
    copyFileSync(path.join(here, "package.json"), src);
    await assert.rejects(connectClient(svc.baseUrl).compressSync(request(src)), (err) => {
      assert.ok(err instanceof ConnectError, String(err));
      assert.equal(err.code, Code.Unknown);
      assert.equal(err.rawMessage, "FORMAT_NOT_SUPPORTED");
      return true;
    });
    await assert.rejects(
      textClient(svc.baseUrl).unary("CompressSync", pb.CompressSyncRequestSchema, pb.CompressSyncResponseSchema, request(src)),
      (err) => {
        assert.equal(err.code, StatusCode.UNKNOWN);
        assert.equal(err.message, "FORMAT_NOT_SUPPORTED");
        return true;
      },
    );
  });

  // The JPEG encoder prints the whole image on standard output and warns about
  // the cut-short source: its log entry holds sizes and excerpts, not the
  // image (about 1.3 MB of it).
  test("a codec warning adds a bounded log entry, not the image", async () => {
    const src = path.join(dir, "cut_short.jpg");
    copyFileSync(path.join(corpus, "broken/corrupt_premature_end_olympus_3648x2736.jpg"), src);
    const out = path.join(dir, "cut");
    mkdirSync(out);
    const before = svc.output().length;
    const res = await connectClient(svc.baseUrl).compressSync(request(src, { outputDir: out }));
    assert.ok(res.compressedSize > 0n);
    const entry = /[^\n]*\[cmd\][^\n]*Corrupt JPEG data[^\n]*\n/;
    await svc.outputMatching(entry);
    const added = svc.output().slice(before);
    const line = entry.exec(added)[0];
    assert.match(line, /std\S*=\\xff\\xd8.* \.\.\. \(\d+ bytes\)/);
    assert.ok(line.length < 2000, `${line.length} characters in the entry`);
    assert.ok(added.length < 20000, `${added.length} characters added to the log`);
  });

  test("a missing file fails with status 2 naming the path", async () => {
    const src = path.join(dir, "missing.png");
    await assert.rejects(connectClient(svc.baseUrl).compressSync(request(src)), (err) => {
      assert.equal(err.code, Code.Unknown);
      assert.match(err.rawMessage, /missing\.png/);
      return true;
    });
  });
});

// The front-end ends the service by killing it, so a kill during an in-place
// compression is an everyday event: after each one, every image must be at its
// path, either exactly as it was or exactly the complete result; and on
// Windows, where the service's job ends its codec programs with it, none of
// them may be left running.
describe("CompressSync killed at random instants", () => {
  const kills = Number(process.env.SYNC_KILLS ?? 25);
  const names = ["photo.jpg", "palette.png", "still.gif"];
  const big = path.join(corpus, "jpeg/mid_iphone6_3264x2448_mm.jpg");
  let work;
  let originals;
  let results;

  before(async () => {
    work = freshDir();
    const sources = names.map((n) => path.join(fixtures, n));
    if (existsSync(big)) sources.push(big);
    originals = new Map(sources.map((s) => [path.basename(s), readFileSync(s)]));
    // The codecs are deterministic: the complete result of each image is
    // what a run into another folder writes.
    results = new Map();
    const svc = await startService();
    try {
      const client = connectClient(svc.baseUrl);
      const ref = path.join(work, "ref");
      mkdirSync(ref);
      for (const [name, bytes] of originals) {
        copyFileSync(sources.find((s) => path.basename(s) === name), path.join(work, name));
        const res = await client.compressSync(request(path.join(work, name), { outputDir: ref }));
        results.set(name, readFileSync(res.compressedPath));
        assert.deepEqual(readFileSync(path.join(work, name)), bytes);
      }
    } finally {
      await svc.stop();
    }
  });
  after(() => rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

  test(`${kills} kills`, async () => {
    let passMs = 0;
    const outcomes = { original: 0, result: 0 };
    for (let i = 0; i <= kills; i++) {
      const images = path.join(work, `round${i}`);
      mkdirSync(images, { recursive: true });
      for (const name of originals.keys()) copyFileSync(path.join(work, name), path.join(images, name));
      const svc = await startService();
      const client = connectClient(svc.baseUrl);
      const started = Date.now();
      const pass = (async () => {
        for (const name of originals.keys()) {
          await client.compressSync(request(path.join(images, name), { outputDir: images }));
        }
      })();
      if (i === 0) {
        // The first round measures one whole pass.
        await pass;
        passMs = Date.now() - started;
      } else {
        pass.catch(() => {});
        await sleep(Math.random() * passMs);
      }
      await svc.stop();
      if (onWindows) {
        const deadline = Date.now() + 10000;
        let left;
        while ((left = codecsRunning({ mentioning: images + "/" })).length > 0 && Date.now() < deadline) await sleep(50);
        assert.deepEqual(left.map((c) => c.commandLine), [], `round ${i}: codec programs left running after the kill`);
      }
      for (const [name, bytes] of originals) {
        const p = path.join(images, name);
        assert.ok(existsSync(p), `round ${i}: ${name} is gone`);
        const now = readFileSync(p);
        if (now.equals(bytes)) outcomes.original++;
        else if (now.equals(results.get(name))) outcomes.result++;
        else assert.fail(`round ${i}: ${name} is neither the original nor the whole result (${now.length} bytes)`);
      }
      // A codec program started by the killed service may still be writing
      // its temporary output; this round's folder is left to after().
    }
    console.log(`kills: ${kills}, pass ${passMs} ms, images seen ${JSON.stringify(outcomes)}`);
  });
});
