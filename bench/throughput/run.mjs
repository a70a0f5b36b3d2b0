// Throughput of the whole service against a shell script doing the same
// codec work: every JPEG, PNG and GIF of the shared corpus compressed in
// place through the service (Include, CompressProgress, Compress of every
// task, until the last task's outcome arrives) against the codec command
// lines the service runs for each image, from `xargs -P N sh -c`, with the
// same parallelism N = max(available processors - 1, 1).
//
// Like with like: both sides work on a fresh copy of the corpus made before
// the clock starts; the service is started before either side is timed (no
// start-up on either side); the sides alternate, ROUNDS times each, in one
// run, and the ratio is taken from the sums. Beside wall time, each side's
// CPU time (user + system, of the service or shell and of every program it
// ran) is given: on a shared machine wall time follows the neighbours' load,
// CPU time much less so.
//
//   node bench/throughput/run.mjs            # needs build/release and e2e/node_modules
//   ROUNDS=3 CORPUS=/work/shared/corpus SVC_BIN=... SVC_TOOLS=... node bench/throughput/run.mjs
//   SMALL=5000 CPUS=3-6 ROUNDS=1 node bench/throughput/run.mjs
//
// SMALL=n takes, instead of the corpus, n tiny images in one folder: half
// 32x32 PNG (RGB, stored uncompressed), half 64x64 JPEG (quality 95), each
// of its own noisy gradient, made once under the temporary folder and
// reused. There the codecs' work is small and the service's own work per
// task (kept copies, flushes, index records, log lines) shows.
//
// CPUS=list pins the service and the shell (taskset -c list) to the same
// processors, and N is then that count minus one on both sides; the
// benchmark's own process is not pinned (it only sends the requests).
//
// The shell side runs exactly the programs and arguments of the service's
// plain compression: JPEG "cjpeg-mod -optimize -quant-baseline -quality 67
// -sample 1x1 -quant-table 3 SRC > OUT"; PNG "pngquant-mod SRC --output=OUT
// --quality=10-98 -f --strip" (on its exit 99 the source is copied to OUT
// instead) then "advdef -z -3 OUT" when the source has an sRGB, gAMA or
// iCCP chunk, else "advpng -z -3 OUT"; GIF
// "gifsicle -O5 --lossy=30 -o OUT SRC". Files whose content is not one of
// the three formats get no program (the service refuses them unrun).
import { spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = path.resolve(here, "../../e2e/lib");
const { startService, toolsDir } = await import(path.join(lib, "service.mjs"));
const { framings, subscribed } = await import(path.join(lib, "tasks.mjs"));
const binary = framings[0];

const rounds = Number(process.env.ROUNDS ?? 2);
const cpus = process.env.CPUS;

// The number of processors in a taskset list such as "3-6" or "2,4,8-9".
function cpuCount(list) {
  let n = 0;
  for (const part of list.split(",")) {
    const [a, b] = part.split("-").map(Number);
    if (!Number.isInteger(a) || (b !== undefined && !(Number.isInteger(b) && b >= a))) {
      throw new Error(`CPUS=${list}: not a processor list`);
    }
    n += b === undefined ? 1 : b - a + 1;
  }
  return n;
}
const N = Math.max((cpus ? cpuCount(cpus) : os.availableParallelism()) - 1, 1);

// The include scan's rule: files whose lower-case extension is .jpg, .jpeg,
// .png or .gif, symbolic links not followed.
function images(dir, out = []) {
  for (const entry of readdirSync(dir, { withFileTypes: true }).sort((a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name)))) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) images(p, out);
    else if (entry.isFile() && /\.(jpe?g|png|gif)$/i.test(entry.name)) out.push(p);
  }
  return out;
}

function formatOf(bytes) {
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return "jpg";
  if (bytes.length >= 8 && bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) return "png";
  if (bytes.length >= 4 && bytes.subarray(0, 4).toString("latin1") === "GIF8") return "gif";
  return "";
}

// An sRGB, gAMA or iCCP chunk, scanning chunks from the signature on.
function hasColourProfile(bytes) {
  let at = 8;
  while (at + 8 <= bytes.length) {
    const len = bytes.readUInt32BE(at);
    const type = bytes.subarray(at + 4, at + 8).toString("latin1");
    if (type === "sRGB" || type === "gAMA" || type === "iCCP") return true;
    if (len > bytes.length - at - 8) return false;
    at += 12 + len;
  }
  return false;
}

const q = (s) => `'${s.replaceAll("'", `'\\''`)}'`;

function shellCommands(files, outDir) {
  const bin = (name) => q(path.join(toolsDir, name));
  const lines = [];
  files.forEach((src, i) => {
    const bytes = readFileSync(src);
    const out = q(path.join(outDir, String(i)));
    switch (formatOf(bytes)) {
      case "jpg":
        lines.push(`${bin("cjpeg-mod")} -optimize -quant-baseline -quality 67 -sample 1x1 -quant-table 3 ${q(src)} > ${out}`);
        break;
      case "png": {
        const opt = hasColourProfile(bytes) ? "advdef" : "advpng";
        // Exit 99 (quality not reachable): the source goes on unchanged.
        lines.push(
          `${bin("pngquant-mod")} ${q(src)} --output=${out} --quality=10-98 -f --strip; s=$?; ` +
            `if [ $s = 99 ]; then cp ${q(src)} ${out} && s=0; fi; [ $s = 0 ] && ${bin(opt)} -z -3 ${out}`,
        );
        break;
      }
      case "gif":
        lines.push(`${bin("gifsicle")} -O5 --lossy=30 -o ${out} ${q(src)}`);
        break;
    }
  });
  return lines;
}

// A PNG file of raw RGB rows (filter 0, zlib level 0).
function pngOf(w, h, rgb) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, "latin1");
    data.copy(out, 8);
    out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc(h * (1 + 3 * w));
  for (let y = 0; y < h; y++) rgb.copy(raw, y * (1 + 3 * w) + 1, y * 3 * w, (y + 1) * 3 * w);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 0 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A w x h RGB gradient of the image's own colours, with some noise.
function pixels(w, h, seed) {
  let state = (seed * 2654435761 + 1) >>> 0;
  const rand = () => ((state = (Math.imul(state, 1664525) + 1013904223) >>> 0) >>> 24);
  const rgb = Buffer.alloc(w * h * 3);
  const [r0, g0, b0] = [rand(), rand(), rand()];
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const at = 3 * (y * w + x);
      rgb[at] = (r0 + (x * 255) / w + (rand() >> 4)) & 0xff;
      rgb[at + 1] = (g0 + (y * 255) / h + (rand() >> 4)) & 0xff;
      rgb[at + 2] = (b0 + ((x + y) * 127) / w + (rand() >> 4)) & 0xff;
    }
  }
  return rgb;
}

// The folder of SMALL tiny images, made on first use.
function smallCorpus(n) {
  const dir = path.join(os.tmpdir(), `imgsvc-throughput-small-${n}`);
  const done = path.join(dir, ".complete");
  if (existsSync(done)) return path.join(dir, "images");
  rmSync(dir, { recursive: true, force: true });
  const images = path.join(dir, "images");
  mkdirSync(images, { recursive: true });
  const ppm = path.join(dir, "scratch.ppm");
  for (let i = 0; i < n; i++) {
    const name = path.join(images, String(i).padStart(5, "0"));
    if (i % 2 === 0) {
      writeFileSync(`${name}.png`, pngOf(32, 32, pixels(32, 32, i)));
    } else {
      writeFileSync(ppm, Buffer.concat([Buffer.from("P6\n64 64\n255\n"), pixels(64, 64, i)]));
      const r = spawnSync(path.join(toolsDir, "cjpeg-mod"), ["-quality", "95", "-outfile", `${name}.jpg`, ppm]);
      if (r.status !== 0) throw new Error(`cjpeg-mod: ${r.stderr}`);
    }
  }
  rmSync(ppm);
  writeFileSync(done, "");
  return images;
}

const small = process.env.SMALL ? Number(process.env.SMALL) : 0;
const corpus = small > 0 ? smallCorpus(small) : (process.env.CORPUS ?? path.resolve(here, "../../../shared/corpus"));

function freshCopy() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "imgsvc-throughput-"));
  cpSync(corpus, dir, { recursive: true, verbatimSymlinks: true });
  spawnSync("chmod", ["-R", "u+w", dir]);
  return dir;
}

const TICK = Number(spawnSync("getconf", ["CLK_TCK"]).stdout.toString().trim() || 100);

// User + system CPU milliseconds of a process and its reaped children, and
// of the process alone.
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  // Fields 14-17 of stat(5): utime stime cutime cstime, here from index 11.
  const own = ((Number(f[11]) + Number(f[12])) * 1000) / TICK;
  return { all: own + ((Number(f[13]) + Number(f[14])) * 1000) / TICK, own };
}

async function shellSide() {
  const dir = freshCopy();
  const outDir = mkdtempSync(path.join(os.tmpdir(), "imgsvc-throughput-out-"));
  const cmdFile = path.join(outDir, "commands");
  const lines = shellCommands(images(dir), outDir);
  writeFileSync(cmdFile, lines.join("\n") + "\n");
  const start = performance.now();
  // Failures of single programs (the broken files) are part of the work.
  // bash's `times` prints the CPU time of the shell and of its children.
  const script = `xargs -d '\\n' -P ${N} -n 1 sh -c < ${q(cmdFile)} 2>/dev/null; times`;
  const [file, args] = cpus ? ["taskset", ["-c", cpus, "bash", "-c", script]] : ["bash", ["-c", script]];
  const r = spawnSync(file, args, { stdio: ["ignore", "pipe", "ignore"] });
  const ms = performance.now() - start;
  const secs = [...r.stdout.toString().matchAll(/(\d+)m([\d.]+)s/g)].map((m) => Number(m[1]) * 60 + Number(m[2]));
  const cpu = secs.reduce((a, b) => a + b, 0) * 1000;
  rmSync(dir, { recursive: true, force: true });
  rmSync(outDir, { recursive: true, force: true });
  return { ms, cpu, programs: lines.length };
}

async function serviceSide(svc) {
  const dir = freshCopy();
  const sub = await subscribed(binary, svc.baseUrl);
  const cpu0 = cpuMs(svc.pid);
  const start = performance.now();
  const messages = await binary.include(svc.baseUrl, [dir]);
  const ids = messages.at(-1).m.images.map((i) => i.id);
  await binary.compress(svc.baseUrl, ids);
  await sub.settled(ids, 3600_000);
  const ms = performance.now() - start;
  const cpu1 = cpuMs(svc.pid);
  const cpu = cpu1.all - cpu0.all;
  const own = cpu1.own - cpu0.own;
  const failed = ids.filter((id) => sub.of(id).at(-1).status === 2).length;
  sub.close();
  rmSync(dir, { recursive: true, force: true });
  return { ms, cpu, own, tasks: ids.length, failed };
}

const svc = await startService({ cpus });
try {
  let shellMs = 0;
  let serviceMs = 0;
  let shellCpu = 0;
  let serviceCpu = 0;
  for (let r = 1; r <= rounds; r++) {
    // Alternate which side goes first.
    const order = r % 2 ? ["shell", "service"] : ["service", "shell"];
    for (const side of order) {
      if (side === "shell") {
        const s = await shellSide();
        shellMs += s.ms;
        shellCpu += s.cpu;
        console.log(`round ${r} shell:   ${s.ms.toFixed(0)} ms, cpu ${s.cpu.toFixed(0)} ms, ${s.programs} images run`);
      } else {
        const s = await serviceSide(svc);
        serviceMs += s.ms;
        serviceCpu += s.cpu;
        console.log(`round ${r} service: ${s.ms.toFixed(0)} ms, cpu ${s.cpu.toFixed(0)} ms (${s.own.toFixed(0)} ms of it the service's own), ${s.tasks} tasks, ${s.failed} failed`);
      }
    }
  }
  console.log(`N=${N}${cpus ? ` cpus=${cpus}` : ""}${small ? ` small=${small}` : ""} rounds=${rounds} wall: shell=${shellMs.toFixed(0)} ms service=${serviceMs.toFixed(0)} ms ratio=${(serviceMs / shellMs).toFixed(3)} (target <= ${small ? "1.10" : "1.03"})`);
  console.log(`cpu: shell=${shellCpu.toFixed(0)} ms service=${serviceCpu.toFixed(0)} ms ratio=${(serviceCpu / shellCpu).toFixed(3)}`);
} finally {
  await svc.stop();
}
