// The task commands end to end, in both gRPC-Web framings: include a folder,
// subscribe to compression events, compress in place, into a folder, to
// WebP in place and to a target size, restore and remove. Each test works on
// fresh copies of testdata/e2e and checks what lands on disk.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { httpRequest, scratchDir, sleep, startService } from "./lib/service.mjs";
import { copyFixtures, fixturesDir, framings, Status, subscribed } from "./lib/tasks.mjs";

const JPG_TINY = "tiny_canon_40d_100x68.jpg";
const JPG_SMALL = "small_fuji_finepix40i_600x450_mm.jpg";
const PNG = "palette_256x256_trns_gama_srgb.png";
const GIF = "still_500x375_photo.gif";

const fixture = (name) => readFileSync(path.join(fixturesDir, name));
// How many files of the cache's backup folder hold exactly these bytes.
const keptCopies = (svc, bytes) => {
  const dir = path.join(svc.cacheDir, "backup");
  if (!existsSync(dir)) return 0;
  return readdirSync(dir).filter((n) => {
    const f = path.join(dir, n);
    return statSync(f).isFile() && readFileSync(f).equals(bytes);
  }).length;
};

// Includes `dir` and checks the stream's shape; returns the new tasks by file
// name.
async function includeFolder(framing, svc, dir, names) {
  const messages = await framing.include(svc.baseUrl, [dir]);
  assert.ok(messages.length >= 1);
  const last = messages.at(-1).m;
  for (const { m } of messages.slice(0, -1)) assert.equal(m.done, false);
  assert.equal(last.done, true);
  assert.equal(last.included, BigInt(names.length));
  const sorted = [...names].sort();
  assert.deepEqual(
    last.images.map((i) => i.path),
    sorted.map((n) => path.join(dir, n)),
  );
  assert.ok(sorted.includes(last.sampleName), last.sampleName);
  const byName = {};
  for (const info of last.images) {
    assert.equal(info.originalSize, BigInt(statSync(info.path).size));
    assert.equal(info.compressedSize, 0n);
    byName[path.basename(info.path)] = info;
  }
  return byName;
}

// The events of one task: START, then SUCCESS or FAILED; returns the last.
function outcome(sub, id) {
  const events = sub.of(id);
  assert.equal(events.length, 2, `events of ${id}: ${JSON.stringify(events, (k, v) => (typeof v === "bigint" ? String(v) : v))}`);
  assert.equal(events[0].status, Status.START);
  assert.equal(events[0].compressedSize, 0n);
  assert.equal(events[0].error, "");
  return events[1];
}

function assertSuccess(sub, id) {
  const e = outcome(sub, id);
  assert.equal(e.status, Status.SUCCESS, e.error);
  assert.equal(e.error, "");
  return e;
}

describe("tasks end to end", () => {
  let svc;
  before(async () => {
    svc = await startService();
  });
  after(async () => {
    await svc?.stop();
  });

  for (const f of framings) {
    test(`${f.name} framing: include, compress in place, restore, remove`, async () => {
      const names = [JPG_TINY, JPG_SMALL, PNG, GIF];
      const dir = copyFixtures(names);
      const tasks = await includeFolder(f, svc, dir, names);
      const ids = names.map((n) => tasks[n].id);

      const sub = await subscribed(f, svc.baseUrl);
      const answer = await f.compress(svc.baseUrl, ids); // no options: in place
      assert.equal(answer.success, true);
      await sub.settled(ids);
      for (const name of names) {
        const p = path.join(dir, name);
        const e = assertSuccess(sub, tasks[name].id);
        assert.equal(e.compressedSize, BigInt(statSync(p).size), name);
        assert.ok(e.compressedSize < tasks[name].originalSize, name);
        assert.ok(keptCopies(svc, fixture(name)) >= 1, `backup of ${name}`);
      }

      // Restore puts the original back and drops the backup.
      const tinyKept = keptCopies(svc, fixture(JPG_TINY));
      const pngKept = keptCopies(svc, fixture(PNG));
      assert.equal((await f.restore(svc.baseUrl, [tasks[JPG_TINY].id])).success, true);
      const tiny = path.join(dir, JPG_TINY);
      assert.deepEqual(readFileSync(tiny), fixture(JPG_TINY));
      assert.equal(keptCopies(svc, fixture(JPG_TINY)), tinyKept - 1);

      // Remove forgets the task and deletes its backup; the image stays.
      const png = path.join(dir, PNG);
      const pngBytes = readFileSync(png);
      assert.equal((await f.remove(svc.baseUrl, [tasks[PNG].id])).success, true);
      assert.equal(keptCopies(svc, fixture(PNG)), pngKept - 1);
      assert.deepEqual(readFileSync(png), pngBytes);

      // A removed task is passed over; a compressed one fails.
      await f.compress(svc.baseUrl, [tasks[PNG].id, tasks[GIF].id]);
      await waitForSecondRun(sub, tasks[GIF].id);
      assert.equal(sub.of(tasks[PNG].id).length, 2, "no new events for a removed task");
      sub.close();
    });

    test(`${f.name} framing: into a folder, WebP in place, target size`, async () => {
      const names = [JPG_TINY, JPG_SMALL, GIF];
      const dir = copyFixtures(names);
      const out = scratchDir("imgsvc-e2e-out-");
      const tasks = await includeFolder(f, svc, dir, names);
      const sub = await subscribed(f, svc.baseUrl);

      const tinyKept = keptCopies(svc, fixture(JPG_TINY));
      const gifKept = keptCopies(svc, fixture(GIF));
      const idTiny = tasks[JPG_TINY].id;
      await f.compress(svc.baseUrl, [idTiny], { outputDir: out });
      const idGif = tasks[GIF].id;
      await f.compress(svc.baseUrl, [idGif], { format: "webp_lossy" });
      const idSmall = tasks[JPG_SMALL].id;
      const target = 20000n;
      await f.compress(svc.baseUrl, [idSmall], { targetSize: target });
      await sub.settled([idTiny, idGif, idSmall], 60000);

      // Into a folder: the result there, the source and the cache untouched.
      const e1 = assertSuccess(sub, idTiny);
      assert.equal(e1.compressedSize, BigInt(statSync(path.join(out, JPG_TINY)).size));
      assert.deepEqual(readFileSync(path.join(dir, JPG_TINY)), fixture(JPG_TINY));
      assert.equal(keptCopies(svc, fixture(JPG_TINY)), tinyKept);

      // WebP in place: name.gif.webp beside, the GIF gone, its backup kept.
      const e2 = assertSuccess(sub, idGif);
      const webp = path.join(dir, GIF + ".webp");
      const webpBytes = readFileSync(webp);
      assert.equal(webpBytes.subarray(0, 4).toString(), "RIFF");
      assert.equal(webpBytes.subarray(8, 12).toString(), "WEBP");
      assert.equal(e2.compressedSize, BigInt(webpBytes.length));
      assert.equal(existsSync(path.join(dir, GIF)), false);
      assert.equal(keptCopies(svc, fixture(GIF)), gifKept + 1);

      // Target size: just below the target.
      const e3 = assertSuccess(sub, idSmall);
      assert.ok(e3.compressedSize <= target, `${e3.compressedSize} > ${target}`);
      assert.equal(e3.compressedSize, BigInt(statSync(path.join(dir, JPG_SMALL)).size));

      // Restore all three: every file as it was, the results gone.
      await f.restore(svc.baseUrl, [idTiny, idGif, idSmall]);
      assert.equal(existsSync(path.join(out, JPG_TINY)), false);
      assert.equal(existsSync(webp), false);
      for (const name of names) assert.deepEqual(readFileSync(path.join(dir, name)), fixture(name), name);
      sub.close();
    });
  }

  test("commands on ids never registered, 0 and the largest id answer success and change nothing", async () => {
    const dir = copyFixtures([JPG_TINY]);
    const before = readFileSync(path.join(dir, JPG_TINY));
    const odd = [0n, 2n ** 64n - 1n, 987654321n, 987654321n, 987654321n];
    for (const f of framings) {
      const sub = await subscribed(f, svc.baseUrl);
      assert.equal((await f.compress(svc.baseUrl, odd)).success, true);
      assert.equal((await f.restore(svc.baseUrl, odd)).success, true);
      assert.equal((await f.remove(svc.baseUrl, odd)).success, true);
      await sleep(300);
      assert.deepEqual(sub.events, []);
      sub.close();
    }
    assert.deepEqual(readFileSync(path.join(dir, JPG_TINY)), before);
    assert.equal((await httpRequest(svc.port, { path: "/info" })).status, 200);
    await svc.outputMatching(/Compress ids:0 ids:18446744073709551615 ids:987654321 ids:987654321 ids:987654321 options:<> \n/);
    await svc.outputMatching(/Restore ids:0 ids:18446744073709551615 /);
    await svc.outputMatching(/Remove ids:0 /);
  });
});

// Waits until a task has a second START and its outcome after it.
async function waitForSecondRun(sub, id) {
  const deadline = Date.now() + 30000;
  while (sub.of(id).length < 4) {
    if (Date.now() > deadline) throw new Error(`no second run of ${id}`);
    await sleep(20);
  }
  const [, , start, end] = sub.of(id);
  assert.equal(start.status, Status.START);
  assert.equal(end.status, Status.FAILED);
  assert.equal(end.error, "ALREADY_COMPRESSED");
}
