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
import { cpSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const lib = path.resolve(here, "../../e2e/lib");
const { startService, toolsDir } = await import(path.join(lib, "service.mjs"));
const { framings, subscribed } = await import(path.join(lib, "tasks.mjs"));
const binary = framings[0];

const corpus = process.env.CORPUS ?? path.resolve(here, "../../../shared/corpus");
const rounds = Number(process.env.ROUNDS ?? 2);
const N = Math.max(os.availableParallelism() - 1, 1);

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

function freshCopy() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "imgsvc-throughput-"));
  cpSync(corpus, dir, { recursive: true, verbatimSymlinks: true });
  spawnSync("chmod", ["-R", "u+w", dir]);
  return dir;
}

const TICK = Number(spawnSync("getconf", ["CLK_TCK"]).stdout.toString().trim() || 100);

// User + system CPU milliseconds of a process and its reaped children.
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  // Fields 14-17 of stat(5): utime stime cutime cstime, here from index 11.
  return ((Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14])) * 1000) / TICK;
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
  const r = spawnSync("bash", ["-c", `xargs -d '\\n' -P ${N} -n 1 sh -c < ${q(cmdFile)} 2>/dev/null; times`], {
    stdio: ["ignore", "pipe", "ignore"],
  });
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
  const cpu = cpuMs(svc.pid) - cpu0;
  const failed = ids.filter((id) => sub.of(id).at(-1).status === 2).length;
  sub.close();
  rmSync(dir, { recursive: true, force: true });
  return { ms, cpu, tasks: ids.length, failed };
}

const svc = await startService();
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
        console.log(`round ${r} service: ${s.ms.toFixed(0)} ms, cpu ${s.cpu.toFixed(0)} ms, ${s.tasks} tasks, ${s.failed} failed`);
      }
    }
  }
  console.log(`N=${N} rounds=${rounds} wall: shell=${shellMs.toFixed(0)} ms service=${serviceMs.toFixed(0)} ms ratio=${(serviceMs / shellMs).toFixed(3)} (target <= 1.03)`);
  console.log(`cpu: shell=${shellCpu.toFixed(0)} ms service=${serviceCpu.toFixed(0)} ms ratio=${(serviceCpu / shellCpu).toFixed(3)}`);
} finally {
  await svc.stop();
}
