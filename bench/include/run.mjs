// Include of a large tree through the service against find(1) on the same
// tree, timed as the front-end waits for it.
//
//   node bench/include/run.mjs        # needs build/release/src/imgsvc and e2e/node_modules
//   FOLDERS=2000 FILES=100 ROUNDS=5 node bench/include/run.mjs
//
// The tree: FOLDERS folders of FILES empty ".jpg" files each (default
// 1000 x 100 = 100,000) in a fresh temporary folder, deleted at the end.
//
// One round, the sides alternating which goes first:
//   - find ROOT -type f -printf '%s\n' >/dev/null, from spawn to exit;
//   - Include of ROOT into a freshly started service (started, and answering
//     GET /info, before the clock starts), as raw gRPC-Web binary frames
//     over HTTP/1.1: from the request until the final message (done) has
//     wholly arrived, which is what a front-end waits for; the time to the
//     end of the response (the trailer after it) is printed too. The final
//     message is decoded after the clock stops and must list every file,
//     with status OK.
// A warm-up find runs first, so both sides read a warm cache.
//
// Printed: each side's median and their ratio; the service's own phase
// times, from its debug log lines "[include] scan" and "[include] answer":
//   walk       the disk walk (no lock held)
//   sort       sorting the finds by path
//   resolve    the canonical spelling of each folder (no lock held)
//   register   checking and registering under the registry lock: the time
//              the lock is held
//   serialise  building the final message from the tasks
//   send       writing it to the connection
//   release    handing freed memory back (after the final message)
// and the whole call as the service sees it, from the handler's start to the
// final message written (the rest of the Include time is HTTP and the
// client);
// then the growth of the service's resident memory (VmRSS) across the
// Include, divided by the number of tasks registered.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const { startService, pb, create, grpcWebFrame, parseGrpcWebBody } = await import(
  path.join(root, "e2e/lib/service.mjs")
);
const { toBinary, fromBinary } = await import(path.join(root, "e2e/node_modules/@bufbuild/protobuf/dist/esm/index.js"));

const FOLDERS = Number(process.env.FOLDERS ?? 1000);
const FILES = Number(process.env.FILES ?? 100);
const ROUNDS = Number(process.env.ROUNDS ?? 5);

function makeTree() {
  const dir = mkdtempSync(path.join(os.tmpdir(), "include-bench-"));
  for (let d = 0; d < FOLDERS; ++d) {
    const folder = path.join(dir, `folder${d}`);
    mkdirSync(folder);
    for (let f = 0; f < FILES; ++f) writeFileSync(path.join(folder, `image${f}.jpg`), "");
  }
  return dir;
}

function timeFind(dir) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const child = spawn("find", [dir, "-type", "f", "-printf", "%s\n"], { stdio: ["ignore", "ignore", "inherit"] });
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve(performance.now() - start) : reject(new Error(`find exited ${code}`))));
  });
}

function vmRssBytes(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) * 1024;
}

// Whether a complete IncludeProgressResponse payload is the final message:
// done (field 3) is true. Progress messages leave it out; fields 1 and 2
// (included, sample_name) come before it, so only the start is read.
function isFinal(payload) {
  let at = 0;
  const varint = () => {
    let v = 0;
    for (let shift = 0; at < payload.length; shift += 7) {
      const b = payload[at++];
      v += (b & 0x7f) * 2 ** shift;
      if (b < 0x80) break;
    }
    return v;
  };
  while (at < payload.length) {
    const tag = varint();
    if (tag === 0x18) return varint() === 1;
    if (tag === 0x08) {
      varint();
    } else if (tag === 0x12) {
      const length = varint();
      at += length;
    } else {
      return false;
    }
  }
  return false;
}

// One Include call as raw gRPC-Web binary frames. Resolves with the
// milliseconds until the final message had fully arrived (what a front-end
// waits for), until the end of the response, and the whole body.
function include(port, dir) {
  const body = grpcWebFrame(toBinary(pb.IncludeRequestSchema, create(pb.IncludeRequestSchema, { paths: [dir] })));
  return new Promise((resolve, reject) => {
    const start = performance.now();
    let finalMs = null;
    const req = http.request(
      {
        host: "127.0.0.1",
        port,
        method: "POST",
        path: "/Service/Include",
        agent: false,
        headers: { "content-type": "application/grpc-web+proto", "x-grpc-web": "1", "content-length": body.length },
      },
      (res) => {
        const chunks = [];
        const starts = []; // offset of each chunk in the body
        let received = 0;
        // The frame being received: where it starts and how long it is.
        let frameAt = 0;
        let header = null;
        // n bytes of the body from offset `from` (all received), copied out
        // of the chunks they lie in.
        const peek = (from, n) => {
          const out = Buffer.alloc(n);
          let k = starts.length - 1;
          while (starts[k] > from) --k;
          for (let got = 0; got < n; ++k) {
            const off = from + got - starts[k];
            got += chunks[k].copy(out, got, off, Math.min(chunks[k].length, off + n - got));
          }
          return out;
        };
        res.on("data", (c) => {
          chunks.push(c);
          starts.push(received);
          received += c.length;
          for (;;) {
            if (header === null) {
              if (received - frameAt < 5) break;
              const h = peek(frameAt, 5);
              header = { flag: h[0], length: h.readUInt32BE(1) };
            }
            const end = frameAt + 5 + header.length;
            if (received < end) break;
            if (header.flag === 0 && finalMs === null && isFinal(peek(frameAt + 5, Math.min(header.length, 4096)))) {
              finalMs = performance.now() - start;
            }
            frameAt = end;
            header = null;
          }
        });
        res.on("end", () => resolve({ ms: finalMs, endMs: performance.now() - start, body: Buffer.concat(chunks) }));
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

// Fields of the last debug line whose message starts with `tag`.
function phaseFields(output, tag) {
  const lines = output.replace(/\x1b\[[0-9;]*m/g, "").split("\n").filter((l) => l.includes(tag));
  const fields = {};
  if (lines.length === 0) return fields;
  for (const m of lines.at(-1).matchAll(/(\w+)=(\S+)/g)) fields[m[1]] = Number(m[2]);
  return fields;
}

async function timeInclude(dir) {
  const svc = await startService({ env: { tiq_debug: "1" } });
  try {
    const rss0 = vmRssBytes(svc.pid);
    const { ms, endMs, body } = await include(svc.port, dir);
    const rss1 = vmRssBytes(svc.pid);
    const { messages, trailer } = parseGrpcWebBody(body);
    if (!trailer || trailer["grpc-status"] !== "0") {
      throw new Error(`Include ended with ${JSON.stringify(trailer)}`);
    }
    const last = fromBinary(pb.IncludeProgressResponseSchema, messages.at(-1));
    if (!last.done || last.images.length !== FOLDERS * FILES || ms === null) {
      throw new Error(`final message: done ${last.done}, ${last.images.length} images`);
    }
    // The log lines are written before the answer goes out; give the pipe a
    // moment.
    await new Promise((r) => setTimeout(r, 100));
    const out = svc.output();
    return {
      ms,
      endMs,
      tasks: last.images.length,
      bytesPerTask: (rss1 - rss0) / last.images.length,
      scan: phaseFields(out, "[include] scan"),
      answer: phaseFields(out, "[include] answer"),
    };
  } finally {
    await svc.stop();
  }
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

const dir = makeTree();
try {
  console.log(`tree: ${FOLDERS} folders x ${FILES} files under ${dir}`);
  await timeFind(dir); // warm the cache for both sides
  const finds = [];
  const includes = [];
  for (let r = 0; r < ROUNDS; ++r) {
    if (r % 2 === 0) finds.push(await timeFind(dir));
    includes.push(await timeInclude(dir));
    if (r % 2 === 1) finds.push(await timeFind(dir));
    const i = includes.at(-1);
    console.log(
      `round ${r + 1}: find ${finds.at(-1).toFixed(1)} ms, Include ${i.ms.toFixed(1)} ms, ` +
        `${i.bytesPerTask.toFixed(0)} B/task, scan ${JSON.stringify(i.scan)}, answer ${JSON.stringify(i.answer)}`,
    );
  }
  const f = median(finds);
  const i = median(includes.map((x) => x.ms));
  const phase = (side, key) => median(includes.map((x) => x[side][key] ?? NaN)).toFixed(1);
  console.log(`find    median ${f.toFixed(1)} ms`);
  console.log(
    `Include median ${i.toFixed(1)} ms to the final message (${includes[0].tasks} tasks), ` +
      `${median(includes.map((x) => x.endMs)).toFixed(1)} ms to the end of the response`,
  );
  console.log(`ratio Include/find ${(i / f).toFixed(2)}`);
  const phases = [
    ["walk", "scan", "walk_ms"],
    ["sort", "scan", "sort_ms"],
    ["resolve", "scan", "resolve_ms"],
    ["register (lock held)", "scan", "register_ms"],
    ["serialise", "answer", "serialise_ms"],
    ["send", "answer", "send_ms"],
    ["release", "answer", "release_ms"],
    ["whole call in the service", "answer", "call_ms"],
  ];
  console.log("phases (median ms): " + phases.map(([name, side, key]) => `${name} ${phase(side, key)}`).join(", "));
  console.log(`final message: ${includes[0].answer.bytes} bytes`);
  console.log(`resident memory per task: ${median(includes.map((x) => x.bytesPerTask)).toFixed(0)} B`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
