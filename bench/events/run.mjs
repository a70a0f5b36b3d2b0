// Events per second through CompressProgress when many tiny tasks finish at
// once, through the real service: TASKS small GIFs compressed by the
// stand-in codec (testdata/codecs/fake_bin/fake_codec under the name
// gifsicle, which copies a 29-byte whole GIF to its output at once), so a
// run costs
// little beyond the service's own work and the events come as fast as the
// service can make them.
//
//   node bench/events/run.mjs     # needs build/release/src/imgsvc and e2e/node_modules
//   TASKS=5000 ROUNDS=3 node bench/events/run.mjs
//
// Timed per round: from the Compress call to the client's receipt of the
// last task's outcome; events/s = 2 x TASKS / that time. A second figure,
// the same rounds with nobody subscribed (waiting on the result files),
// shows what the events themselves cost.
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");

// The stand-in tool folder, made before the service starts.
const tools = mkdtempSync(path.join(os.tmpdir(), "imgsvc-events-tools-"));
const fake = path.join(root, "testdata/codecs/fake_bin/fake_codec");
for (const name of ["cjpeg-mod", "pngquant-mod", "advdef", "advpng", "gifsicle", "gif2webp", "cwebp"]) {
  copyFileSync(fake, path.join(tools, name));
  chmodSync(path.join(tools, name), 0o755);
}
process.env.SVC_TOOLS = tools;
// A whole 1x1 GIF (header, screen, one image, trailer): results are checked
// block by block before they are placed.
const RESULT = Buffer.from([
  0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0, 0, 0,
  0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3b,
]);
const resultFile = path.join(tools, "result.gif");
writeFileSync(resultFile, RESULT);
process.env.FAKE_GIFSICLE_COPY = resultFile;

const { startService, sleep } = await import(path.join(root, "e2e/lib/service.mjs"));
const { framings, subscribed, waitFor } = await import(path.join(root, "e2e/lib/tasks.mjs"));
const binary = framings[0];

const TASKS = Number(process.env.TASKS ?? 2000);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const gif = readFileSync(path.join(root, "testdata/e2e/still_500x375_photo.gif"));

function folderOfGifs() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "imgsvc-events-img-"));
  for (let d = 0; d < TASKS / 500; d++) mkdirSync(path.join(dir, `d${d}`));
  for (let i = 0; i < TASKS; i++) writeFileSync(path.join(dir, `d${Math.floor(i / 500)}`, `g${i}.gif`), gif);
  return dir;
}

async function round(svc, withSubscriber) {
  const dir = folderOfGifs();
  const tasks = (await binary.include(svc.baseUrl, [dir])).at(-1).m.images;
  const ids = tasks.map((t) => t.id);
  const sub = withSubscriber ? await subscribed(binary, svc.baseUrl) : null;
  const start = performance.now();
  await binary.compress(svc.baseUrl, ids);
  if (sub) {
    await sub.settled(ids, 600_000);
  } else {
    const done = (p) => {
      try {
        return statSync(p).size === RESULT.length;
      } catch {
        return false;
      }
    };
    // Tasks run in queue order: look from the first not yet seen done.
    let next = 0;
    await waitFor(
      () => {
        while (next < tasks.length && done(tasks[next].path)) next++;
        return next === tasks.length;
      },
      "results",
      600_000,
    );
  }
  const ms = performance.now() - start;
  let failed = 0;
  if (sub) {
    failed = ids.filter((id) => sub.of(id).at(-1).status !== 1).length;
    if (failed) console.log("a failure:", sub.of(ids.find((id) => sub.of(id).at(-1).status !== 1)).at(-1).error);
    sub.close();
  }
  rmSync(dir, { recursive: true, force: true });
  return { ms, failed };
}

const svc = await startService();
try {
  const figures = { with: [], without: [] };
  for (let r = 1; r <= ROUNDS; r++) {
    for (const withSubscriber of r % 2 ? [true, false] : [false, true]) {
      const { ms, failed } = await round(svc, withSubscriber);
      figures[withSubscriber ? "with" : "without"].push(ms);
      console.log(`round ${r} ${withSubscriber ? "subscribed  " : "unsubscribed"}: ${TASKS} tasks in ${ms.toFixed(0)} ms` + (withSubscriber ? `, ${((2 * TASKS) / (ms / 1000)).toFixed(0)} events/s, ${failed} failed` : ""));
      await sleep(200);
    }
  }
  const sum = (a) => a.reduce((x, y) => x + y, 0);
  const w = sum(figures.with);
  const wo = sum(figures.without);
  console.log(`events/s ${((2 * TASKS * ROUNDS) / (w / 1000)).toFixed(0)}; time with subscriber / without = ${(w / wo).toFixed(3)}`);
} finally {
  await svc.stop();
  rmSync(tools, { recursive: true, force: true });
}
