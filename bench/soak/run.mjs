// Resident memory of the service under a long mixed workload, as a desktop
// front-end drives it, and how much of it the service gives back once the
// work ends. Three loops run side by side against one service for DURATION
// seconds:
//
//   tasks    Include of a folder of camera JPEGs, PNG photos and screenshots,
//            and GIFs; Compress of every task (in place, every third round
//            into an output folder), until each task's outcome arrives on
//            the CompressProgress stream; Restore; Remove. Again.
//   sync     CompressSync of the same kinds of file, one after the other,
//            into an output folder.
//   previews GET /image/:id/:type, six requests at once on keep-alive
//            connections, as a browser does: each round's thumbnails once
//            its Include answers; its results, originals and thumbnails
//            again once its compressions have ended, before the Restore.
//
// Then nothing runs for IDLE seconds. The service's VmRSS and VmHWM (from
// /proc/PID/status) are sampled every SAMPLE_MS during both phases; the
// script prints the peak (the kernel's high-water mark), the resident figure
// at the end of the work and IDLE seconds after it, and the anonymous
// mappings that hold the most at the peak of the samples and at the end.
//
//   node bench/soak/run.mjs          # needs build/release and e2e/node_modules
//   DURATION=1500 node bench/soak/run.mjs       # the 25-minute soak
//   SVC_ENV="MALLOC_ARENA_MAX=2" node bench/soak/run.mjs
//
// Settings (environment): DURATION (seconds of work, 180), IDLE (seconds
// after it, 60), SAMPLE_MS (500), CONCURRENCY (preview requests at once, 6),
// CORPUS (the shared corpus), SVC_BIN and SVC_TOOLS (as for the end-to-end
// tests; Linux builds only: the figures come from /proc), SVC_ENV (blank-
// separated NAME=VALUE pairs added to the service's environment only, e.g.
// an allocator's settings or LD_PRELOAD). Run it pinned like the other
// benchmarks: `taskset -c 2-14 node bench/soak/run.mjs`.
//
// It is a benchmark, not a test: the figures follow the machine and the
// corpus, and nothing fails on them. The work itself must go right: a
// failed call or a preview other than 200/404 ends the run with an error.
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = path.resolve(here, "../../e2e/lib");
const { connectClient, create, pb, sleep, startService } = await import(path.join(lib, "service.mjs"));
const { binary, subscribed } = await import(path.join(lib, "tasks.mjs"));

const corpus = process.env.CORPUS ?? path.resolve(here, "../../../shared/corpus");
const DURATION = Number(process.env.DURATION ?? 180);
const IDLE = Number(process.env.IDLE ?? 60);
const SAMPLE_MS = Number(process.env.SAMPLE_MS ?? 500);
const CONCURRENCY = Number(process.env.CONCURRENCY ?? 6);
const svcEnv = Object.fromEntries(
  (process.env.SVC_ENV ?? "")
    .split(/\s+/)
    .filter(Boolean)
    .map((kv) => [kv.slice(0, kv.indexOf("=")), kv.slice(kv.indexOf("=") + 1)]),
);

const mb = (kb) => `${(kb / 1024).toFixed(0)} MB`;

// The inputs: the corpus's camera JPEGs, its PNGs (not the PngSuite), its
// GIFs and its large generated photos and animations (edge/), the images a
// user's folders hold. Both loops get copies of their own.
const kinds = ["jpeg", "png", "gif", "edge"];
function inputs(dir) {
  for (const kind of kinds) {
    for (const entry of readdirSync(path.join(corpus, kind), { withFileTypes: true })) {
      if (entry.isFile() && /\.(jpe?g|png|gif)$/i.test(entry.name)) {
        cpSync(path.join(corpus, kind, entry.name), path.join(dir, `${kind}_${entry.name}`));
      }
    }
  }
  return readdirSync(dir).map((n) => path.join(dir, n));
}

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)[1]);
  return { rss: field("VmRSS"), hwm: field("VmHWM"), threads: field("Threads") };
}

// The anonymous mappings of the process (no file, or [heap]) with their
// resident kB, largest first, from /proc/PID/smaps.
function anonymousMappings(pid) {
  const out = [];
  let current = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ (\d+)\s*(.*)$/.exec(line);
    if (head) {
      const name = head[4].trim();
      current = name === "" || name === "[heap]" ? { size: (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024, name: name || "anon", rss: 0 } : null;
      if (current) out.push(current);
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss && current) current.rss = Number(rss[1]);
  }
  return out.sort((a, b) => b.rss - a.rss);
}

function describeMappings(maps) {
  const total = maps.reduce((s, m) => s + m.rss, 0);
  const big = maps.filter((m) => m.rss >= 8 * 1024);
  const top = big
    .slice(0, 8)
    .map((m) => `${mb(m.rss)} of ${mb(m.size)}`)
    .join(", ");
  return `${maps.length} anonymous mappings hold ${mb(total)}; ${big.length} hold 8 MB or more${top ? `: ${top}` : ""}`;
}

// One GET on the shared keep-alive agent; the body is read and dropped.
function get(agent, port, p) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: "127.0.0.1", port, path: p, agent }, (res) => {
      let bytes = 0;
      res.on("data", (c) => (bytes += c.length));
      res.on("end", () => resolve({ status: res.statusCode, bytes }));
      res.on("error", reject);
    });
    req.on("error", reject);
  });
}

const workDir = mkdtempSync(path.join(os.tmpdir(), "imgsvc-soak-"));
const taskDir = path.join(workDir, "tasks");
const taskOut = path.join(workDir, "tasks-out");
const syncDir = path.join(workDir, "sync");
const syncOut = path.join(workDir, "sync-out");
for (const d of [taskDir, taskOut, syncDir, syncOut]) mkdirSync(d);
inputs(taskDir);
const syncFiles = inputs(syncDir);

const svc = await startService({ env: svcEnv });
const counts = { rounds: 0, compressions: 0, failed: 0, syncs: 0, syncFailed: 0, previews: 0 };
let stopping = false;
const samples = [];
let peakMaps = null;
let peakSampled = 0;

function sample(phase) {
  const s = { at: performance.now(), phase, ...status(svc.pid) };
  samples.push(s);
  if (s.rss > peakSampled) {
    peakSampled = s.rss;
    peakMaps = anonymousMappings(svc.pid);
  }
  return s;
}

async function taskLoop() {
  const sub = await subscribed(binary, svc.baseUrl);
  try {
    while (!stopping) {
      const messages = await binary.include(svc.baseUrl, [taskDir]);
      const ids = messages.at(-1).m.images.map((i) => i.id);
      previewQueue.push(...ids.map((id) => `/image/${id}/thumbnail`));
      const options = counts.rounds % 3 === 2 ? create(pb.CompressOptionsSchema, { outputDir: taskOut }) : undefined;
      const before = sub.events.length;
      await binary.compress(svc.baseUrl, ids, options);
      await sub.settled(ids, 600_000);
      const ends = sub.events.slice(before).filter((e) => e.status !== 0);
      counts.compressions += ends.length;
      counts.failed += ends.filter((e) => e.status === 2).length;
      for (const type of ["compressed", "original", "thumbnail"]) previewQueue.push(...ids.map((id) => `/image/${id}/${type}`));
      // The page shows the results before the user restores them.
      while (previewQueue.length > 0 && !stopping) await sleep(20);
      await binary.restore(svc.baseUrl, ids);
      await binary.remove(svc.baseUrl, ids);
      sub.events.length = 0;
      counts.rounds++;
    }
  } finally {
    sub.close();
  }
}

async function syncLoop() {
  const client = connectClient(svc.baseUrl);
  let next = 0;
  while (!stopping) {
    const file = syncFiles[next++ % syncFiles.length];
    try {
      await client.compressSync(create(pb.CompressSyncRequestSchema, { path: file, options: create(pb.CompressOptionsSchema, { outputDir: syncOut }) }));
    } catch (err) {
      // A file that cannot shrink or decode fails with its named error; the
      // call itself must have been answered.
      if (err?.code !== 2) throw err;
      counts.syncFailed++;
    }
    counts.syncs++;
  }
}

// What the page asks for, in order: a round's thumbnails once its Include
// has answered, then each result, its original and its thumbnail again once
// the round's compressions have ended.
const previewQueue = [];
const answers = { 200: 0, 404: 0 };

async function previewLoop() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: CONCURRENCY });
  const lane = async () => {
    while (!stopping) {
      const p = previewQueue.shift();
      if (p === undefined) {
        await sleep(20);
        continue;
      }
      const res = await get(agent, svc.port, p);
      // 404: the task went away (Restore, Remove) or has no result.
      if (res.status !== 200 && res.status !== 404) throw new Error(`${p}: status ${res.status}`);
      answers[res.status]++;
      counts.previews++;
    }
  };
  try {
    await Promise.all(Array.from({ length: CONCURRENCY }, lane));
  } finally {
    agent.destroy();
  }
}

const baseline = sample("start");
console.log(
  `soak: ${DURATION} s of work, then ${IDLE} s idle; ${syncFiles.length} images a loop; service pid ${svc.pid}` +
    (Object.keys(svcEnv).length ? `, env ${JSON.stringify(svcEnv)}` : "") +
    `; at start ${mb(baseline.rss)}`,
);
const start = performance.now();
const sampler = setInterval(() => sample(stopping ? "idle" : "work"), SAMPLE_MS);
const reporter = setInterval(() => {
  const s = samples.at(-1);
  console.log(
    `  ${((performance.now() - start) / 1000).toFixed(0)} s: rss ${mb(s.rss)} hwm ${mb(s.hwm)} threads ${s.threads}; ` +
      `${counts.rounds} rounds, ${counts.compressions} compressions, ${counts.syncs} syncs, ${counts.previews} previews`,
  );
}, 30_000);
try {
  const stopper = sleep(DURATION * 1000).then(() => (stopping = true));
  await Promise.all([taskLoop(), syncLoop(), previewLoop(), stopper]);
  const ended = sample("end");
  const endMaps = anonymousMappings(svc.pid);
  const workSecs = (performance.now() - start) / 1000;
  await sleep(IDLE * 1000);
  clearInterval(sampler);
  clearInterval(reporter);
  const idle = sample("idle");
  const idleMaps = anonymousMappings(svc.pid);
  const work = samples.filter((s) => s.phase === "work" || s.phase === "end");
  const mean = work.reduce((a, s) => a + s.rss, 0) / work.length;
  console.log(
    `work: ${workSecs.toFixed(0)} s; ${counts.rounds} rounds of Include/Compress/Restore/Remove, ${counts.compressions} compressions ` +
      `(${counts.failed} failed), ${counts.syncs} CompressSync (${counts.syncFailed} failed), ${counts.previews} previews (${answers[200]} answered 200, ${answers[404]} 404)`,
  );
  console.log(`at peak sample (${mb(peakSampled)}): ${describeMappings(peakMaps)}`);
  console.log(`at end of work: ${describeMappings(endMaps)}`);
  console.log(`after ${IDLE} s idle: ${describeMappings(idleMaps)}`);
  console.log(
    `peak ${mb(idle.hwm)} (VmHWM; target <= 300 MB), mean during work ${mb(mean)}, at end of work ${mb(ended.rss)}, ` +
      `idle after ${IDLE} s ${mb(idle.rss)} (target <= 60 MB)`,
  );
} finally {
  stopping = true;
  clearInterval(sampler);
  clearInterval(reporter);
  await svc.stop();
  rmSync(workDir, { recursive: true, force: true });
}
