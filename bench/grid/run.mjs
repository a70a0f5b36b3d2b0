// Thumbnail grids through the real service, as the page shows a folder:
// GET /image/:id/thumbnail for every image, CONCURRENCY (6) requests at once
// on keep-alive connections, as a browser does; timed to the last answer.
// Three figures, each a ratio of medians from this one run, the two sides
// alternating over ROUNDS rounds (odd rounds one side first, even rounds
// the other) so that drift of the machine hits both alike:
//
//   compressing  a grid of JPEGS camera JPEGs while the service compresses
//                a batch: first a target-size search on a 12 MP PNG
//                (targetSize TARGET_PERCENT % of its bytes), then BATCH
//                camera JPEGs and PNG photos; against the same grid with
//                nothing compressing. Each side gets a fresh service and
//                cache folder, so nothing is cached. Target: at most 1.3.
//   cores        a grid of JPEGS camera JPEGs and PNGS PNG photos (fresh
//                service) against `vipsthumbnail -s 120` over the same files
//                from CORES processes at once, the files dealt out between
//                them. Per-process start-up is left out as in
//                bench_thumbnail: a process's batch of k files minus one run
//                of the same process on its first file alone is k - 1
//                files' work; scaled by k / (k - 1), the slowest process
//                gives vips's time to the last thumbnail. Target: at most 1.0.
//   wine         the Windows build under Wine against the Linux build, each
//                a fresh service per round: the grid of JPEGS camera JPEGs
//                and PNGS PNG photos as in "cores", and a grid of SMALL
//                copies of a small camera JPEG (640x480, no EXIF thumbnail),
//                where the cost per request outweighs the decoding. Not run
//                unless asked for (ONLY=wine); needs the win64 build
//                (WINE_BIN, WINE_TOOLS). A figure of Wine, not of Windows:
//                no target.
//   latency      one thumbnail (a 22 MP camera JPEG) of a task whose
//                compression is running, against the same thumbnail with the
//                service idle. The codec programs are the real ones behind a
//                wrapper that first sleeps SLOW_SECONDS, so the compression
//                holds its task without taking a processor. Both sides use
//                one service, a fresh copy of the image each time (a new
//                task, nothing cached). Target: at most 1.5.
//
//   node bench/grid/run.mjs      # needs build/release (imgsvc, tools/bin),
//                                # e2e/node_modules, jpegtran and vips
//   ROUNDS=5 ONLY=latency,cores node bench/grid/run.mjs
//   ONLY=wine node bench/grid/run.mjs   # also needs build/win64
//
// Settings (environment): ROUNDS (3), JPEGS (200), PNGS (50), PNG_EDGE (the
// PNG photos' longer side, 3000), CONCURRENCY (6), BATCH (8),
// TARGET_PERCENT (10), SLOW_SECONDS (3), LATENCY_ROUNDS (the latency
// part's rounds, 7), CORES (available processors),
// ONLY (a comma list of the parts above), CORPUS (the shared corpus),
// WORKDIR (keep the made inputs there and reuse them in later runs),
// CODEC_NICE (run the codec programs of the compressing part through
// `nice -n CODEC_NICE`), SVC_BIN and SVC_TOOLS (as for the end-to-end tests;
// a Windows build runs under Wine, except in the latency part, whose
// wrapper programs are shell scripts), SMALL (200), WINE_BIN and WINE_TOOLS
// (the Windows service and tool folder of the wine part, by default
// build/win64's).
//
// Inputs are made from the shared corpus: its camera JPEGs with every
// metadata segment dropped (`jpegtran -copy none`: no EXIF thumbnail, so each
// thumbnail decodes the picture), PNG photos made from those by
// `vips thumbnail`, and copies of both, each copy a task of its own. A
// thumbnail answered with the placeholder (the service's "thumbnail" warning)
// fails the run. The machine's load averages are printed at the start and
// the end: on a shared machine they say how much to trust the figures.
// Beside the wall times stand CPU seconds (the service's own threads; the
// vipsthumbnail processes, start-up left out the same way), which follow
// the neighbours' load much less, and the seconds the service's threads
// waited on a run queue (from /proc/PID/task/*/schedstat): the part of the
// grid's time that was a want of processors.
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, realpathSync, rmSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const lib = path.join(root, "e2e/lib");
const { isWindowsProgram, scratchDir, serviceBin, sleep, startService, toolsDir } = await import(path.join(lib, "service.mjs"));
const { framings, Status, subscribed, waitFor } = await import(path.join(lib, "tasks.mjs"));
const binary = framings.find((f) => f.name === "binary");

const setting = (name, fallback) => {
  const v = Number(process.env[name] ?? fallback);
  if (!Number.isFinite(v) || v < 0) throw new Error(`${name} must be a number >= 0`);
  return v;
};
const ROUNDS = Math.max(1, setting("ROUNDS", 3));
const JPEGS = Math.max(1, setting("JPEGS", 200));
const PNGS = setting("PNGS", 50);
const PNG_EDGE = Math.max(121, setting("PNG_EDGE", 3000));
const CONCURRENCY = Math.max(1, setting("CONCURRENCY", 6));
const BATCH = setting("BATCH", 8);
const TARGET_PERCENT = setting("TARGET_PERCENT", 10);
const SLOW_SECONDS = setting("SLOW_SECONDS", 3);
// One thumbnail is a short time to take: more rounds for it.
const LATENCY_ROUNDS = Math.max(1, setting("LATENCY_ROUNDS", 7));
const CORES = Math.max(1, setting("CORES", os.availableParallelism()));
const SMALL = Math.max(1, setting("SMALL", 200));
const WINE_BIN = process.env.WINE_BIN ?? path.join(root, "build/win64/src/imgsvc.exe");
const WINE_TOOLS = process.env.WINE_TOOLS ?? path.join(root, "build/win64/tools/bin");
const PARTS = ["compressing", "cores", "latency", "wine"];
const ONLY = (process.env.ONLY ?? "compressing,cores,latency").split(",").filter(Boolean);
for (const p of ONLY) if (!PARTS.includes(p)) throw new Error(`ONLY: unknown part ${p} (${PARTS.join(", ")})`);
const corpus = process.env.CORPUS ?? path.resolve(root, "../shared/corpus");

// The corpus's camera photos of 8 MP and more (the uniform grey frame and
// the small ones left out).
const CAMERA = [
  "big_canon_5760x3840_22mp_xmp_icc.jpg",
  "big_kodak_s1_4640x3480_16mp_mm_xmp_nothumb.jpg",
  "big_leica_t_4928x3264_16mp_orient8.jpg",
  "big_nikon_d3100_4608x3072_14mp_mm.jpg",
  "big_nikon_d90_4288x2848_12mp_mm.jpg",
  "big_olympus_ep3_4032x3024_12mp.jpg",
  "mid_canon_s90_3648x2736_xmp.jpg",
  "mid_iphone6_3264x2448_mm.jpg",
  "mid_samsung_s4_4128x2322_nothumb.jpg",
];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
const fmt = (ms) => `${(ms / 1000).toFixed(2)} s`;
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(" ");

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  if (r.error) throw new Error(`${cmd}: ${r.error.message} (is it installed? scripts/setup)`);
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")} failed:\n${r.stderr}`);
}

// ---------------------------------------------------------------- inputs

// Resolved, so that its paths are spelled as the service reports them.
const work = process.env.WORKDIR ? path.resolve(process.env.WORKDIR) : scratchDir("imgsvc-grid-");
mkdirSync(work, { recursive: true });
const workReal = realpathSync(work);
const made = (p) => existsSync(p) && statSync(p).size > 0;

function makeInputs() {
  const bare = path.join(workReal, "bare");
  const grid = path.join(workReal, "grid");
  const batch = path.join(workReal, "batch");
  for (const d of [bare, path.join(grid, "jpeg"), path.join(grid, "png"), batch]) mkdirSync(d, { recursive: true });
  const jpegs = CAMERA.map((name) => {
    const src = path.join(corpus, "jpeg", name);
    if (!existsSync(src)) throw new Error(`${src} missing (set CORPUS to the shared corpus)`);
    const out = path.join(bare, name);
    if (!made(out)) run("jpegtran", ["-copy", "none", "-outfile", out, src]);
    return out;
  });
  const pngs = jpegs.map((jpg) => {
    const out = path.join(bare, `${path.basename(jpg, ".jpg")}_${PNG_EDGE}.png`);
    if (!made(out)) run("vips", ["thumbnail", jpg, out, String(PNG_EDGE), "--size", "down"]);
    return out;
  });
  // The search's image: the 12 MP Olympus picture as a PNG, whole.
  const big = path.join(bare, "search_4032x3024.png");
  if (!made(big)) run("vips", ["copy", jpegs[CAMERA.indexOf("big_olympus_ep3_4032x3024_12mp.jpg")], big]);

  const copies = (sources, dir, prefix, n, ext) =>
    Array.from({ length: n }, (_, i) => {
      const out = path.join(dir, `${prefix}${String(i).padStart(4, "0")}.${ext}`);
      if (!made(out)) copyFileSync(sources[i % sources.length], out);
      return out;
    });
  const gridJpegs = copies(jpegs, path.join(grid, "jpeg"), "j", JPEGS, "jpg");
  const gridPngs = copies(pngs, path.join(grid, "png"), "p", PNGS, "png");
  // The small grid: a 640x480 camera JPEG without an EXIF thumbnail, so each
  // thumbnail is the thumbnail library's.
  const smallSource = path.join(corpus, "jpeg", "small_kodak_dc210_640x480_mm_nothumb.jpg");
  if (!existsSync(smallSource)) throw new Error(`${smallSource} missing (set CORPUS to the shared corpus)`);
  mkdirSync(path.join(workReal, "small"), { recursive: true });
  const gridSmall = copies([smallSource], path.join(workReal, "small"), "s", SMALL, "jpg");
  // The batch: the search first, then JPEGs and PNGs in turn.
  const searchPath = path.join(batch, "a_search.png");
  if (!made(searchPath)) copyFileSync(big, searchPath);
  const rest = Array.from({ length: BATCH }, (_, i) => {
    const png = i % 2 === 1;
    const out = path.join(batch, `b${String(i).padStart(4, "0")}.${png ? "png" : "jpg"}`);
    if (!made(out)) copyFileSync((png ? pngs : jpegs)[i % jpegs.length], out);
    return out;
  });
  // The mixed grid: a PNG after every JPEGS / PNGS JPEGs, the same order
  // for the service and for vipsthumbnail.
  const mixed = [];
  const every = PNGS ? Math.max(1, Math.round(JPEGS / PNGS)) : Infinity;
  let j = 0;
  let p = 0;
  while (j < gridJpegs.length || p < gridPngs.length) {
    for (let k = 0; k < every && j < gridJpegs.length; k++) mixed.push(gridJpegs[j++]);
    if (p < gridPngs.length) mixed.push(gridPngs[p++]);
  }
  return {
    grid,
    gridJpegDir: path.join(grid, "jpeg"),
    gridJpegs,
    mixed,
    smallDir: path.join(workReal, "small"),
    gridSmall,
    batch,
    searchPath,
    rest,
    latencyImage: jpegs[0],
    searchBytes: statSync(big).size,
  };
}

// ---------------------------------------------------------------- the grid

// Task ids by path (this machine's spelling), for everything under the
// given folders.
async function include(svc, dirs) {
  const last = (await binary.include(svc.baseUrl, dirs.map(svc.path))).at(-1).m;
  return new Map(last.images.map((t) => [svc.local(t.path), t.id]));
}

function idsOf(byPath, paths) {
  return paths.map((p) => {
    const id = byPath.get(p);
    if (id === undefined) throw new Error(`${p} was not included`);
    return id;
  });
}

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

// Fetches every thumbnail, CONCURRENCY at once on keep-alive connections, in
// the order given; the time to the last answer in ms. atEnd runs after the
// last answer, while the connections are still open.
async function fetchGrid(svc, ids, atEnd = () => {}) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: CONCURRENCY });
  let next = 0;
  const lane = async () => {
    while (next < ids.length) {
      const id = ids[next++];
      const res = await get(agent, svc.port, `/image/${id}/thumbnail`);
      if (res.status !== 200 || res.bytes === 0) throw new Error(`thumbnail ${id}: status ${res.status}, ${res.bytes} bytes`);
    }
  };
  const start = performance.now();
  await Promise.all(Array.from({ length: CONCURRENCY }, lane));
  const ms = performance.now() - start;
  atEnd();
  agent.destroy();
  return ms;
}

// CPU seconds (user + system) of the service's own threads so far; codec
// programs are not in it. USER_HZ is 100 on Linux.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Nanoseconds each thread of the process has waited on a run queue so far,
// by thread id.
function runQueueWaits(pid) {
  const waits = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      waits.set(tid, Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "utf8").split(" ")[1]));
    } catch {
      // the thread ended meanwhile
    }
  }
  return waits;
}

// The grid through svc, with the service's CPU seconds spent meanwhile and
// the seconds its threads waited for a processor (threads that ended before
// the last answer are not counted).
async function timedGrid(svc, ids) {
  const cpu = cpuSeconds(svc.pid);
  const waits = runQueueWaits(svc.pid);
  let waited = 0;
  const ms = await fetchGrid(svc, ids, () => {
    for (const [tid, ns] of runQueueWaits(svc.pid)) waited += ns - (waits.get(tid) ?? 0);
  });
  return { ms, cpu: cpuSeconds(svc.pid) - cpu, waited: waited / 1e9 };
}

const placeholders = (svc) => (svc.output().match(/WARN.*thumbnail /g) ?? []).length;

function checkNoPlaceholder(svc) {
  const n = placeholders(svc);
  if (n) throw new Error(`${n} thumbnails answered with the placeholder:\n${svc.output().split("\n").filter((l) => /WARN/.test(l)).slice(0, 5).join("\n")}`);
}

// ---------------------------------------------------------------- parts

async function gridWhileCompressing(inputs) {
  console.log(`\n== grid while compressing: ${JPEGS} camera JPEGs, ${CONCURRENCY} at once; batch: target-size search on a 12 MP PNG (${TARGET_PERCENT} % of ${(inputs.searchBytes / 1e6).toFixed(1)} MB) + ${BATCH} images`);
  const times = { busy: [], idle: [] };
  const oneSide = async (busy) => {
    const svc = await startService({ tools: compressTools });
    try {
      const dirs = busy ? [inputs.gridJpegDir, inputs.batch] : [inputs.gridJpegDir];
      const byPath = await include(svc, dirs);
      const ids = idsOf(byPath, inputs.gridJpegs);
      const sub = await subscribed(binary, svc.baseUrl);
      let searchId = null;
      let restIds = [];
      let out = null;
      if (busy) {
        out = scratchDir("imgsvc-grid-out-");
        searchId = idsOf(byPath, [inputs.searchPath])[0];
        restIds = idsOf(byPath, inputs.rest);
        const targetSize = BigInt(Math.round((inputs.searchBytes * TARGET_PERCENT) / 100));
        await binary.compress(svc.baseUrl, [searchId], { outputDir: svc.path(out), targetSize });
        if (restIds.length) await binary.compress(svc.baseUrl, restIds, { outputDir: svc.path(out) });
        await waitFor(() => sub.of(searchId).length > 0, "the search to start");
      } else {
        await sleep(200);
      }
      const { ms, cpu, waited } = await timedGrid(svc, ids);
      checkNoPlaceholder(svc);
      let note = `, service CPU ${cpu.toFixed(1)} s, waited for a processor ${waited.toFixed(1)} s`;
      if (busy) {
        const ended = (id) => sub.of(id).some((e) => e.status !== Status.START);
        const failed = [searchId, ...restIds].filter((id) => sub.of(id).some((e) => e.status === Status.FAILED));
        if (failed.length) throw new Error(`compression failed: ${sub.of(failed[0]).at(-1).error}`);
        const done = restIds.filter(ended).length + (ended(searchId) ? 1 : 0);
        const searchEnd = sub.events.find((e) => e.id === searchId && e.status !== Status.START);
        note += `; batch ${done}/${restIds.length + 1} done at the end` + (done === restIds.length + 1 ? " (IDLE PART OF THE GRID: raise BATCH)" : "");
        if (!searchEnd) note += ", search still running";
      }
      sub.close();
      if (out) rmSync(out, { recursive: true, force: true });
      return { ms, note };
    } finally {
      await svc.stop();
    }
  };
  for (let r = 1; r <= ROUNDS; r++) {
    for (const busy of r % 2 ? [true, false] : [false, true]) {
      const { ms, note } = await oneSide(busy);
      times[busy ? "busy" : "idle"].push(ms);
      console.log(`round ${r} ${busy ? "compressing" : "idle       "}: ${fmt(ms)}${note}`);
    }
  }
  const b = median(times.busy);
  const i = median(times.idle);
  return { name: "grid while compressing / idle grid", ratio: b / i, detail: `${fmt(b)} / ${fmt(i)}`, target: 1.3 };
}

// `vipsthumbnail -s 120` over each group, all groups at once, one process
// each: per process its wall time in ms and CPU seconds (user + system, from
// the shell's `times`).
function vipsAtOnce(groups, outDir) {
  const script = 'vipsthumbnail "$@" >/dev/null && times';
  const seconds = (t) => {
    const [, m, sec] = /^(\d+)m([\d.]+)s$/.exec(t);
    return Number(m) * 60 + Number(sec);
  };
  return Promise.all(
    groups.map(
      (files) =>
        new Promise((resolve, reject) => {
          const start = performance.now();
          const args = ["-c", script, "sh", "-s", "120", "-o", path.join(outDir, "%s.jpg"), ...files];
          const child = spawn("sh", args, { stdio: ["ignore", "pipe", "pipe"] });
          let out = "";
          let err = "";
          child.stdout.on("data", (c) => (out += c));
          child.stderr.on("data", (c) => (err += c));
          child.on("error", reject);
          child.on("close", (code) => {
            const ms = performance.now() - start;
            if (code !== 0) return reject(new Error(`vipsthumbnail exited ${code}: ${err}`));
            // The second line of `times`: the children's user and system time.
            const [user, sys] = out.trim().split("\n").at(-1).trim().split(/\s+/);
            resolve({ ms, cpu: seconds(user) + seconds(sys) });
          });
        }),
    ),
  );
}

async function gridOnEveryCore(inputs) {
  const files = inputs.mixed;
  const groups = Array.from({ length: CORES }, (_, g) => files.filter((_, i) => i % CORES === g));
  console.log(`\n== grid on every core: ${JPEGS} camera JPEGs + ${PNGS} PNG photos (${PNG_EDGE} px), ${CONCURRENCY} at once; vipsthumbnail -s 120 from ${CORES} processes of ${groups.map((g) => g.length).join("/")} files`);
  const times = { ours: [], vips: [], oursCpu: [], vipsCpu: [] };
  const ours = async () => {
    const svc = await startService();
    try {
      const byPath = await include(svc, [path.join(inputs.grid, "jpeg"), path.join(inputs.grid, "png")]);
      const ids = idsOf(byPath, files);
      await sleep(200);
      const { ms, cpu, waited } = await timedGrid(svc, ids);
      checkNoPlaceholder(svc);
      return { ms, cpu, waited };
    } finally {
      await svc.stop();
    }
  };
  const vips = async (singleFirst) => {
    const out = scratchDir("imgsvc-grid-vips-");
    try {
      const singles = groups.map((g) => g.slice(0, 1));
      let one;
      let all;
      if (singleFirst) {
        one = await vipsAtOnce(singles, out);
        all = await vipsAtOnce(groups, out);
      } else {
        all = await vipsAtOnce(groups, out);
        one = await vipsAtOnce(singles, out);
      }
      // A process's batch minus its single run, scaled from k - 1 files to k.
      const k = groups.map((g) => g.length);
      const scaled = (x, x1, g) => (k[g] > 1 ? ((x - x1) * k[g]) / (k[g] - 1) : x);
      const ms = Math.max(...all.map((a, g) => scaled(a.ms, one[g].ms, g)));
      const cpu = all.reduce((sum, a, g) => sum + scaled(a.cpu, one[g].cpu, g), 0);
      return { ms, cpu, wall: Math.max(...all.map((a) => a.ms)) };
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  };
  // Warm-up: vipsthumbnail and its libraries read from disk once.
  await vipsAtOnce(groups.map((g) => g.slice(0, 2)), scratchDir("imgsvc-grid-vips-"));
  for (let r = 1; r <= ROUNDS; r++) {
    const odd = r % 2 === 1;
    for (const side of odd ? ["ours", "vips"] : ["vips", "ours"]) {
      if (side === "ours") {
        const { ms, cpu, waited } = await ours();
        times.ours.push(ms);
        times.oursCpu.push(cpu);
        console.log(`round ${r} service: ${fmt(ms)}, service CPU ${cpu.toFixed(1)} s, waited for a processor ${waited.toFixed(1)} s`);
      } else {
        const { ms, cpu, wall } = await vips(!odd);
        times.vips.push(ms);
        times.vipsCpu.push(cpu);
        console.log(`round ${r} vips   : ${fmt(ms)} without start-up (${fmt(wall)} with), vips CPU ${cpu.toFixed(1)} s`);
      }
    }
  }
  const o = median(times.ours);
  const v = median(times.vips);
  const oc = median(times.oursCpu);
  const vc = median(times.vipsCpu);
  return {
    name: "service grid / vipsthumbnail on every core",
    ratio: o / v,
    detail: `${fmt(o)} / ${fmt(v)} (CPU ${oc.toFixed(1)} s / ${vc.toFixed(1)} s = ${(oc / vc).toFixed(3)})`,
    target: 1.0,
  };
}

// A tool folder whose programs are the real ones run by `prefix` (a shell
// command line that ends in "exec" or a program taking the real one's
// command line); the thumbnail library stays as it is.
function wrappedTools(prefix) {
  const dir = scratchDir("imgsvc-grid-tools-");
  for (const name of readdirSync(toolsDir)) {
    const real = path.join(toolsDir, name);
    if (name.endsWith(".so")) {
      symlinkSync(real, path.join(dir, name));
    } else {
      writeFileSync(path.join(dir, name), `#!/bin/sh\n${prefix} '${real}' "$@"\n`, { mode: 0o755 });
    }
  }
  return dir;
}

// With CODEC_NICE set, the compressing part runs the codec programs that much
// nicer again, on top of the ten steps the service itself gives them.
const compressTools = process.env.CODEC_NICE ? wrappedTools(`exec nice -n ${Number(process.env.CODEC_NICE)}`) : toolsDir;

async function latency(inputs) {
  if (isWindowsProgram(serviceBin)) throw new Error("the latency part wraps the codec programs in shell scripts: a Linux service only");
  console.log(`\n== latency: the thumbnail of a 22 MP JPEG whose compression runs (codecs sleep ${SLOW_SECONDS} s first) / idle`);
  const svc = await startService({ tools: wrappedTools(`sleep ${SLOW_SECONDS}\nexec`) });
  const times = { busy: [], idle: [] };
  try {
    const sub = await subscribed(binary, svc.baseUrl);
    let n = 0;
    // A fresh copy of the image as a new task.
    const fresh = async () => {
      const dir = scratchDir("imgsvc-grid-lat-");
      const p = path.join(dir, `l${n++}.jpg`);
      copyFileSync(inputs.latencyImage, p);
      const byPath = await include(svc, [dir]);
      return { dir, id: idsOf(byPath, [p])[0] };
    };
    const thumbnail = async (id) => {
      const agent = new http.Agent({ keepAlive: false });
      const start = performance.now();
      const res = await get(agent, svc.port, `/image/${id}/thumbnail`);
      const ms = performance.now() - start;
      if (res.status !== 200 || res.bytes === 0) throw new Error(`thumbnail ${id}: status ${res.status}`);
      checkNoPlaceholder(svc);
      return ms;
    };
    const oneSide = async (busy) => {
      const { dir, id } = await fresh();
      let ms;
      if (busy) {
        await binary.compress(svc.baseUrl, [id]);
        await waitFor(() => sub.of(id).length > 0, "the compression to start");
        await sleep(300); // the codec is in its sleep
        ms = await thumbnail(id);
        const ended = sub.of(id).some((e) => e.status !== Status.START);
        if (ended) throw new Error("the compression ended before the thumbnail: raise SLOW_SECONDS");
        await sub.settled([id], 600_000);
        const last = sub.of(id).at(-1);
        if (last.status !== Status.SUCCESS) throw new Error(`compression failed: ${last.error}`);
      } else {
        await sleep(300);
        ms = await thumbnail(id);
      }
      rmSync(dir, { recursive: true, force: true });
      return ms;
    };
    await oneSide(false); // warm-up
    for (let r = 1; r <= LATENCY_ROUNDS; r++) {
      for (const busy of r % 2 ? [true, false] : [false, true]) {
        const ms = await oneSide(busy);
        times[busy ? "busy" : "idle"].push(ms);
        console.log(`round ${r} ${busy ? "compressing" : "idle       "}: ${ms.toFixed(0)} ms`);
      }
    }
    sub.close();
  } finally {
    await svc.stop();
  }
  const b = median(times.busy);
  const i = median(times.idle);
  return { name: "thumbnail while compressing / idle", ratio: b / i, detail: `${b.toFixed(0)} ms / ${i.toFixed(0)} ms`, target: 1.5 };
}


// The Windows build under Wine against the Linux build: the same grids, a
// fresh service of each per round (started and the folders included before
// the clock starts).
async function gridUnderWine(inputs) {
  for (const p of [WINE_BIN, WINE_TOOLS]) if (!existsSync(p)) throw new Error(`${p} missing: scripts/build win64 --target imgsvc codec_programs epeg`);
  const grids = [
    { name: `${JPEGS} camera JPEGs + ${PNGS} PNG photos`, dirs: [path.join(inputs.grid, "jpeg"), path.join(inputs.grid, "png")], files: inputs.mixed },
    { name: `${SMALL} small JPEGs (640x480)`, dirs: [inputs.smallDir], files: inputs.gridSmall },
  ];
  const sides = {
    linux: { bin: serviceBin, tools: toolsDir },
    wine: { bin: WINE_BIN, tools: WINE_TOOLS },
  };
  const results = [];
  // Wine makes its prefix and starts its background services once.
  await (await startService(sides.wine)).stop();
  for (const grid of grids) {
    console.log(`\n== under Wine: ${grid.name}, ${CONCURRENCY} at once; ${sides.wine.bin} against ${sides.linux.bin}`);
    const times = { linux: [], wine: [], linuxCpu: [], wineCpu: [] };
    for (let r = 1; r <= ROUNDS; r++) {
      for (const side of r % 2 ? ["wine", "linux"] : ["linux", "wine"]) {
        const svc = await startService(sides[side]);
        try {
          const ids = idsOf(await include(svc, grid.dirs), grid.files);
          await sleep(200);
          const { ms, cpu, waited } = await timedGrid(svc, ids);
          checkNoPlaceholder(svc);
          times[side].push(ms);
          times[`${side}Cpu`].push(cpu);
          console.log(`round ${r} ${side.padEnd(5)}: ${fmt(ms)}, service CPU ${cpu.toFixed(1)} s, waited for a processor ${waited.toFixed(1)} s`);
        } finally {
          await svc.stop();
        }
      }
    }
    const w = median(times.wine);
    const l = median(times.linux);
    const wc = median(times.wineCpu);
    const lc = median(times.linuxCpu);
    results.push({
      name: `Wine / Linux, ${grid.name}`,
      ratio: w / l,
      detail: `${fmt(w)} / ${fmt(l)} (CPU ${wc.toFixed(1)} s / ${lc.toFixed(1)} s = ${(wc / lc).toFixed(3)})`,
      target: null,
    });
  }
  return results;
}

// ---------------------------------------------------------------- main

console.log(`load averages at the start: ${load()} (${os.availableParallelism()} processors)`);
const t = performance.now();
const inputs = makeInputs();
console.log(`inputs ready in ${fmt(performance.now() - t)} (${work}); ${ROUNDS} rounds, medians`);
const results = [];
if (ONLY.includes("latency")) results.push(await latency(inputs));
if (ONLY.includes("compressing")) results.push(await gridWhileCompressing(inputs));
if (ONLY.includes("cores")) results.push(await gridOnEveryCore(inputs));
if (ONLY.includes("wine")) results.push(...(await gridUnderWine(inputs)));
console.log("\nratio  target  figure");
for (const r of results) {
  const target = r.target === null ? "      " : `<= ${r.target.toFixed(1)}`;
  const over = r.target !== null && r.ratio > r.target ? "  OVER TARGET" : "";
  console.log(`${r.ratio.toFixed(3)}  ${target}  ${r.name}: ${r.detail}${over}`);
}
console.log(`load averages at the end: ${load()}; ${fmt(performance.now() - t)} in all`);
