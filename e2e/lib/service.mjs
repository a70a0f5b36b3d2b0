// Starts the service binary for a test file and gives the tests two real
// gRPC-Web clients: Connect (binary framing) and the grpc-web runtime (base64
// text framing), plus a raw HTTP helper for header-level checks.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";

import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { ConnectError, createClient } from "@connectrpc/connect";
import { createGrpcWebTransport } from "@connectrpc/connect-node";

import * as pb from "../gen/rpc_pb.js";
import {
  buildDir,
  exeSuffix,
  fromServiceOf,
  fromServiceText,
  onWindows,
  programCommand,
  programEnv,
  requestToService,
  responseFromService,
  toService,
  toServiceOf,
} from "./platform.mjs";

const require = createRequire(import.meta.url);
// The grpc-web runtime is written for browsers; this XMLHttpRequest streams
// the response text as it arrives, which server streams need.
globalThis.XMLHttpRequest ??= require("xmlhttprequest").XMLHttpRequest;
const grpcWeb = require("grpc-web");

export { pb, create };
export const { StatusCode } = grpcWeb;

export const isWindowsProgram = (bin) => /\.exe$/i.test(bin);

export const serviceBin = process.env.SVC_BIN ?? path.join(buildDir, `src/imgsvc${exeSuffix}`);
export const toolsDir = process.env.SVC_TOOLS ?? path.join(buildDir, "tools/bin");

// Temporary folders that go away when the test file's process ends,
// whatever happened in between.
const scratchDirs = [];
process.on("exit", () => {
  for (const d of scratchDirs) rmSync(d, { recursive: true, force: true });
});
export function scratchDir(prefix) {
  const d = mkdtempSync(path.join(os.tmpdir(), prefix));
  scratchDirs.push(d);
  return d;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// One HTTP/1.1 request on a fresh connection that closes afterwards, so that
// no idle keep-alive connection holds a server thread.
export function httpRequest(port, { method = "GET", path: p = "/", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port, method, path: p, headers, agent: false },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }),
        );
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

// Splits a gRPC-Web body into message frames and the parsed trailer.
export function parseGrpcWebBody(buf) {
  const messages = [];
  let trailer = null;
  let at = 0;
  while (at < buf.length) {
    if (buf.length - at < 5) throw new Error(`truncated frame header at ${at}`);
    const flag = buf[at];
    const len = buf.readUInt32BE(at + 1);
    if (buf.length - at - 5 < len) throw new Error(`truncated frame at ${at}, length ${len}`);
    const payload = buf.subarray(at + 5, at + 5 + len);
    at += 5 + len;
    if (flag & 0x80) {
      trailer = {};
      for (const line of payload.toString("latin1").split("\r\n")) {
        if (!line) continue;
        const colon = line.indexOf(":");
        trailer[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
      }
    } else {
      messages.push(payload);
    }
  }
  return { messages, trailer };
}

export function grpcWebFrame(bytes) {
  const frame = Buffer.alloc(5 + bytes.length);
  frame.writeUInt32BE(bytes.length, 1);
  Buffer.from(bytes).copy(frame, 5);
  return frame;
}

// Threads of a running process, from /proc (under Wine a Windows thread is
// a thread of the program's Linux process).
export function threadCount(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/^Threads:\s+(\d+)/m.exec(status)[1]);
}

// Starts the binary on a free port and waits until GET /info answers. Call
// stop() when done (the service has no graceful shutdown: it is killed).
// `bin` and `tools` replace the built binary and tool folder (a copy
// elsewhere, as installed). `cacheDir` names the cache folder to use (it is
// the caller's and survives stop(), so a later start can reuse it); without
// it a fresh one is made and deleted by stop(). `env` adds to the
// environment (LD_PRELOAD, FAULT_CONTROL, a fake codec's settings).
// On Windows the program runs under Wine (lib/platform.mjs): `pid` is the
// Windows program's own process, and the folders go to it in Z:\ form.
// `cpus` (Linux only): a processor list for taskset, on which alone the
// service runs; it takes max(processors - 1, 1) compression slots.
// `cwd`: the folder the service starts in (the suite's own by default).
export async function startService({ bin = serviceBin, tools = toolsDir, cacheDir: givenCache, env = {}, cpus, cwd } = {}) {
  if (!existsSync(bin)) {
    throw new Error(`service binary ${bin} not found: build it or set SVC_BIN`);
  }
  const cacheDir = givenCache ?? mkdtempSync(path.join(os.tmpdir(), "imgsvc-e2e-"));
  const port = await freePort();
  // A Windows program runs under Wine whatever the suite's own platform is
  // (a benchmark may run both side by side).
  const windows = isWindowsProgram(bin);
  const command = programCommand(
    bin,
    ["-port", String(port), "-binDir", toServiceOf(tools, windows), "-cacheDir", toServiceOf(cacheDir, windows)],
    windows,
  );
  if (cpus !== undefined) {
    if (windows) throw new Error("a processor list is for a Linux service only");
    command.args = ["-c", String(cpus), command.file, ...command.args];
    command.file = "taskset";
  }
  const child = spawn(command.file, command.args, {
    cwd,
    stdio: ["ignore", "pipe", "pipe"],
    env: programEnv({ ...process.env, tiq_debug: "", ...env }, windows),
  });
  let output = "";
  child.stdout.on("data", (c) => (output += c));
  child.stderr.on("data", (c) => (output += c));
  let exited = null;
  child.on("exit", (code, signal) => (exited = { code, signal }));

  // Wine's first start in a fresh prefix takes about 20 s.
  const startMs = windows ? 60000 : 15000;
  const deadline = Date.now() + startMs;
  for (;;) {
    if (exited) {
      throw new Error(`service exited early (${JSON.stringify(exited)}):\n${output}`);
    }
    try {
      const res = await httpRequest(port, { path: "/info" });
      if (res.status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`service did not answer GET /info within ${startMs / 1000} s:\n${output}`);
    }
    await sleep(50);
  }

  const baseUrl = `http://127.0.0.1:${port}`;
  return {
    port,
    pid: child.pid,
    baseUrl,
    cacheDir,
    // A path of this machine as the service spells it, and back.
    path: (p) => toServiceOf(p, windows),
    local: (p) => fromServiceOf(p, windows),
    output: () => output,
    // The output once it matches `re`: the service's lines reach us through
    // pipes, which may be read after an answer that the same request wrote
    // them before. Fails the test after `ms`.
    async outputMatching(re, ms = 5000) {
      const deadline = Date.now() + ms;
      while (!re.test(output)) {
        if (Date.now() > deadline) throw new Error(`no output line matched ${re} within ${ms} ms:\n${output}`);
        await sleep(20);
      }
      return output;
    },
    exited: () => exited,
    async stop() {
      if (!exited) {
        const gone = new Promise((r) => child.once("exit", r));
        child.kill("SIGKILL");
        await gone;
      }
      if (!givenCache) rmSync(cacheDir, { recursive: true, force: true });
    },
  };
}

// A ConnectError whose message names paths in Linux form.
function errorFromService(err) {
  if (!(err instanceof ConnectError)) return err;
  const text = fromServiceText(err.rawMessage);
  if (text === err.rawMessage) return err;
  return new ConnectError(text, err.code, err.metadata, err.details, err.cause);
}

// Windows only: requests with their paths in Windows form, answers and
// errors with theirs in Linux form (lib/platform.mjs).
const windowsPaths = (next) => async (req) => {
  if (!req.stream) {
    try {
      const res = await next({ ...req, message: requestToService(req.message) });
      return { ...res, message: responseFromService(res.message) };
    } catch (err) {
      throw errorFromService(err);
    }
  }
  const input = req.message;
  let res;
  try {
    res = await next({
      ...req,
      message: (async function* () {
        for await (const m of input) yield requestToService(m);
      })(),
    });
  } catch (err) {
    throw errorFromService(err);
  }
  const output = res.message;
  return {
    ...res,
    message: (async function* () {
      try {
        for await (const m of output) yield responseFromService(m);
      } catch (err) {
        throw errorFromService(err);
      }
    })(),
  };
};

// Connect's gRPC-Web transport: binary framing ("application/grpc-web+proto")
// over HTTP/1.1, one connection per call.
export function connectTransport(baseUrl) {
  return createGrpcWebTransport({
    baseUrl,
    httpVersion: "1.1",
    useBinaryFormat: true,
    nodeOptions: { agent: false },
    ...(onWindows ? { interceptors: [windowsPaths] } : {}),
  });
}

export function connectClient(baseUrl) {
  return createClient(pb.Service, connectTransport(baseUrl));
}

// The grpc-web runtime in text mode ("application/grpc-web-text"): every
// request and response body is base64.
export function textClient(baseUrl) {
  const client = new grpcWeb.GrpcWebClientBase({ format: "text" });
  const descriptor = (name, kind, input, output) =>
    new grpcWeb.MethodDescriptor(
      `/Service/${name}`,
      kind,
      Object,
      Object,
      (m) => toBinary(input, requestToService(m)),
      (b) => responseFromService(fromBinary(output, b)),
    );
  return {
    // Resolves with the response or rejects with the RpcError (.code).
    unary(name, input, output, message) {
      return new Promise((resolve, reject) => {
        client.rpcCall(
          `${baseUrl}/Service/${name}`,
          message,
          {},
          descriptor(name, grpcWeb.MethodType.UNARY, input, output),
          (err, response) => {
            if (!err) return resolve(response);
            if (onWindows) err.message = fromServiceText(err.message);
            reject(err);
          },
        );
      });
    },
    // The ClientReadableStream: "data", "status", "error", "end"; cancel().
    serverStreaming(name, input, output, message) {
      return client.serverStreaming(
        `${baseUrl}/Service/${name}`,
        message,
        {},
        descriptor(name, grpcWeb.MethodType.SERVER_STREAMING, input, output),
      );
    },
  };
}
